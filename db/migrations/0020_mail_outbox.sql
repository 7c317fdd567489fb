-- Mail waiting for the relay: written in the transaction of the change that causes it, then
-- delivered by a sender of any instance. state: 0 waiting, 1 sent, 2 given up. A sender claims
-- a waiting row by writing its own claim and a lease (claimed_until) with a conditional update.
-- request_id: the request that wrote the mail, for the sender's log lines about it.
CREATE TABLE IF NOT EXISTS orbo_mail_outbox (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  sender VARCHAR(320) NOT NULL,
  recipient VARCHAR(320) NOT NULL,
  message MEDIUMBLOB NOT NULL,
  state TINYINT NOT NULL DEFAULT 0,
  attempts INT UNSIGNED NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL,
  next_attempt_at BIGINT NOT NULL,
  claim CHAR(32) CHARACTER SET ascii COLLATE ascii_bin NULL,
  claimed_until BIGINT NULL,
  done_at BIGINT NULL,
  last_error VARCHAR(1024) NULL,
  request_id VARCHAR(200) NULL,
  PRIMARY KEY (id),
  INDEX idx_orbo_mail_outbox_due (state, next_attempt_at),
  INDEX idx_orbo_mail_outbox_claim (claim),
  INDEX idx_orbo_mail_outbox_done (state, done_at)
) ENGINE=InnoDB;
