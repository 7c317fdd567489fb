-- The refresh tokens, stored only as their SHA-256 hashes. Servers before versioned migrations
-- created this table themselves, some without every column: each ALTER below adds a column
-- that is missing and counts as done where it is there.
CREATE TABLE IF NOT EXISTS orbo_refresh_tokens (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  customer_id BIGINT UNSIGNED NOT NULL,
  token_hash VARCHAR(64) NOT NULL,
  expires_at DATETIME(3) NOT NULL,
  created_at DATETIME(3) NULL,
  INDEX idx_orbo_refresh_tokens_customer_id (customer_id),
  UNIQUE INDEX idx_orbo_refresh_tokens_token_hash (token_hash)
) DEFAULT CHARSET=utf8mb4;
ALTER TABLE orbo_refresh_tokens ADD COLUMN customer_id BIGINT UNSIGNED NOT NULL;
ALTER TABLE orbo_refresh_tokens ADD COLUMN token_hash VARCHAR(64) NOT NULL;
ALTER TABLE orbo_refresh_tokens ADD COLUMN expires_at DATETIME(3) NOT NULL;
ALTER TABLE orbo_refresh_tokens ADD COLUMN created_at DATETIME(3) NULL;
