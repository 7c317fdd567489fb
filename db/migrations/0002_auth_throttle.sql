-- The sign-in throttle's counts: one row per bucket (a hash of what is counted) and window.
CREATE TABLE IF NOT EXISTS orbo_auth_throttle (
  bucket CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  window_id BIGINT NOT NULL,
  hits BIGINT UNSIGNED NOT NULL,
  expires_at BIGINT NOT NULL,
  PRIMARY KEY (bucket, window_id),
  INDEX idx_orbo_auth_throttle_expires_at (expires_at)
) ENGINE=InnoDB;
