-- A requested change of address, waiting for the link sent to the new one: at most one per
-- account (a new request replaces it), found by its token.
CREATE TABLE IF NOT EXISTS orbo_email_changes (
  customer_id BIGINT UNSIGNED NOT NULL PRIMARY KEY,
  new_email VARCHAR(255) NOT NULL,
  token CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  expires_at DATETIME(3) NOT NULL,
  created_at DATETIME(3) NOT NULL,
  UNIQUE INDEX idx_orbo_email_changes_token (token)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
