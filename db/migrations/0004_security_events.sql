-- Security events per account: what happened, when, from which address and user agent.
CREATE TABLE IF NOT EXISTS orbo_security_events (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  customer_id BIGINT UNSIGNED NOT NULL,
  type VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  at DATETIME(3) NOT NULL,
  ip VARCHAR(64) NOT NULL DEFAULT '',
  user_agent VARCHAR(256) NOT NULL DEFAULT '',
  INDEX idx_orbo_security_events_customer_id (customer_id, at),
  INDEX idx_orbo_security_events_at (at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
