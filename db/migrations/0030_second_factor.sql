-- The second factor: authenticator-app secrets, recovery codes, pending second-factor sign-ins,
-- passkeys and the challenges of their ceremonies. Secrets, codes and tokens are compared in
-- binary collations; the TOTP secret is stored sealed (AES-256-GCM) as hex.
CREATE TABLE IF NOT EXISTS orbo_mfa_totp (
  customer_id BIGINT UNSIGNED NOT NULL PRIMARY KEY,
  secret_box VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  confirmed_at DATETIME(3) NULL,
  last_step BIGINT UNSIGNED NULL,
  created_at DATETIME(3) NOT NULL
) ENGINE=InnoDB;
CREATE TABLE IF NOT EXISTS orbo_mfa_recovery_codes (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  customer_id BIGINT UNSIGNED NOT NULL,
  code_hash CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  used_at DATETIME(3) NULL,
  created_at DATETIME(3) NOT NULL,
  UNIQUE INDEX idx_orbo_mfa_recovery_codes_customer_code (customer_id, code_hash)
) ENGINE=InnoDB;
CREATE TABLE IF NOT EXISTS orbo_mfa_tokens (
  token_hash CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL PRIMARY KEY,
  customer_id BIGINT UNSIGNED NOT NULL,
  failures INT NOT NULL DEFAULT 0,
  expires_at DATETIME(3) NOT NULL,
  INDEX idx_orbo_mfa_tokens_customer_id (customer_id),
  INDEX idx_orbo_mfa_tokens_expires_at (expires_at)
) ENGINE=InnoDB;
CREATE TABLE IF NOT EXISTS orbo_webauthn_users (
  customer_id BIGINT UNSIGNED NOT NULL PRIMARY KEY,
  user_handle CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  UNIQUE INDEX idx_orbo_webauthn_users_user_handle (user_handle)
) ENGINE=InnoDB;
CREATE TABLE IF NOT EXISTS orbo_webauthn_credentials (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  public_id CHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  customer_id BIGINT UNSIGNED NOT NULL,
  credential_id VARCHAR(1400) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  credential_hash CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  alg INT NOT NULL,
  public_key VARCHAR(1024) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  sign_count BIGINT UNSIGNED NOT NULL,
  name VARCHAR(100) NOT NULL,
  created_at DATETIME(3) NOT NULL,
  last_used_at DATETIME(3) NULL,
  UNIQUE INDEX idx_orbo_webauthn_credentials_public_id (public_id),
  UNIQUE INDEX idx_orbo_webauthn_credentials_credential_hash (credential_hash),
  INDEX idx_orbo_webauthn_credentials_customer_id (customer_id)
) DEFAULT CHARSET=utf8mb4 ENGINE=InnoDB;
CREATE TABLE IF NOT EXISTS orbo_webauthn_challenges (
  challenge_hash CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL PRIMARY KEY,
  customer_id BIGINT UNSIGNED NULL,
  purpose VARCHAR(16) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  expires_at DATETIME(3) NOT NULL,
  INDEX idx_orbo_webauthn_challenges_expires_at (expires_at)
) ENGINE=InnoDB;
