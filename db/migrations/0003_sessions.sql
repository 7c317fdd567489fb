-- Sessions: one sign-in on one device. The id is opaque (random, never the token or its hash);
-- every refresh token of the sign-in carries it, rotation passes it on, and ending the session
-- deletes its row and its tokens. seq orders the sessions started within one millisecond.
CREATE TABLE IF NOT EXISTS orbo_sessions (
  seq BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  id CHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  customer_id BIGINT UNSIGNED NOT NULL,
  created_at DATETIME(3) NOT NULL,
  last_used_at DATETIME(3) NOT NULL,
  ip VARCHAR(64) NOT NULL DEFAULT '',
  user_agent VARCHAR(256) NOT NULL DEFAULT '',
  UNIQUE INDEX idx_orbo_sessions_id (id),
  INDEX idx_orbo_sessions_customer_id (customer_id, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
ALTER TABLE orbo_refresh_tokens ADD COLUMN session_id CHAR(32) CHARACTER SET ascii COLLATE ascii_bin NULL;
ALTER TABLE orbo_refresh_tokens ADD INDEX idx_orbo_refresh_tokens_session_id (session_id);
