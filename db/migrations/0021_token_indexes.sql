-- Verification and reset links are looked up by their token: without an index every lookup
-- read the whole customers table (0.9 s at 300,000 customers).
CREATE INDEX idx_orbo_customers_email_verification_token
  ON orbo_customers (email_verification_token);
CREATE INDEX idx_orbo_customers_password_reset_token ON orbo_customers (password_reset_token);
