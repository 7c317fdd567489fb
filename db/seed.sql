-- Initial data: the two languages, every text the server looks up (scope "Backend") in
-- English and Polish, and one demo product. Data only; load after db/schema.sql into empty tables.
SET NAMES utf8mb4;

INSERT INTO `orbo_language`
  (`id`, `created_at`, `name`, `iso_code`, `lang_code`, `date_format`, `date_format_short`,
   `rtl`, `is_default`, `active`, `flag`)
VALUES
  (1, NOW(), 'English', 'en', 'en-US', 'm/d/Y H:i:s', 'm/d/Y', 0, 1, 1, 'gb'),
  (2, NOW(), 'Polski', 'pl', 'pl-PL', 'd.m.Y H:i:s', 'd.m.Y', 0, 0, 1, 'pl');

INSERT INTO `orbo_scopes` (`id`, `name`) VALUES (1, 'Backend');

INSERT INTO `orbo_components` (`id`, `name`) VALUES
  (1, 'be'),
  (2, 'error'),
  (3, 'auth'),
  (4, 'email');

-- Columns: language, scope, component, key, text.
INSERT INTO `orbo_translations` (`lang_id`, `scope_id`, `component_id`, `key`, `data`) VALUES
  -- be: general response messages
  (1, 1, 1, 'message_ok', 'OK'),
  (2, 1, 1, 'message_ok', 'OK'),
  (1, 1, 1, 'message_nok', 'Something went wrong'),
  (2, 1, 1, 'message_nok', 'Coś poszło nie tak'),
  (1, 1, 1, 'langs_loaded', 'Translations reloaded'),
  (2, 1, 1, 'langs_loaded', 'Tłumaczenia zostały przeładowane'),
  (1, 1, 1, 'langs_not_loaded', 'Translations could not be reloaded'),
  (2, 1, 1, 'langs_not_loaded', 'Nie udało się przeładować tłumaczeń'),
  (1, 1, 1, 'translations_loaded', 'Translations loaded'),
  (2, 1, 1, 'translations_loaded', 'Tłumaczenia zostały wczytane'),
  (1, 1, 1, 'translations_not_loaded', 'Translations not found'),
  (2, 1, 1, 'translations_not_loaded', 'Nie znaleziono tłumaczeń'),

  -- error: the error catalogue
  (1, 1, 2, 'err_invalid_body', 'Invalid request body'),
  (2, 1, 2, 'err_invalid_body', 'Nieprawidłowa treść żądania'),
  (1, 1, 2, 'err_invalid_credentials', 'Invalid email or password'),
  (2, 1, 2, 'err_invalid_credentials', 'Nieprawidłowy adres e-mail lub hasło'),
  (1, 1, 2, 'err_not_authenticated', 'Not authenticated'),
  (2, 1, 2, 'err_not_authenticated', 'Nie jesteś zalogowany'),
  (1, 1, 2, 'err_user_not_found', 'User not found'),
  (2, 1, 2, 'err_user_not_found', 'Nie znaleziono użytkownika'),
  (1, 1, 2, 'err_user_inactive', 'User account is inactive'),
  (2, 1, 2, 'err_user_inactive', 'Konto użytkownika jest nieaktywne'),
  (1, 1, 2, 'err_email_not_verified', 'Email not verified'),
  (2, 1, 2, 'err_email_not_verified', 'Adres e-mail nie został potwierdzony'),
  (1, 1, 2, 'err_email_exists', 'Email already exists'),
  (2, 1, 2, 'err_email_exists', 'Konto z tym adresem e-mail już istnieje'),
  (1, 1, 2, 'err_invalid_token', 'Invalid token'),
  (2, 1, 2, 'err_invalid_token', 'Nieprawidłowy token'),
  (1, 1, 2, 'err_token_expired', 'Token has expired'),
  (2, 1, 2, 'err_token_expired', 'Token wygasł'),
  (1, 1, 2, 'err_first_last_name_required', 'First and last name are required'),
  (2, 1, 2, 'err_first_last_name_required', 'Imię i nazwisko są wymagane'),
  (1, 1, 2, 'err_email_required', 'Email is required'),
  (2, 1, 2, 'err_email_required', 'Adres e-mail jest wymagany'),
  (1, 1, 2, 'err_email_password_required', 'Email and password are required'),
  (2, 1, 2, 'err_email_password_required', 'Adres e-mail i hasło są wymagane'),
  (1, 1, 2, 'err_token_required', 'Token is required'),
  (2, 1, 2, 'err_token_required', 'Token jest wymagany'),
  (1, 1, 2, 'err_refresh_token_required', 'Refresh token is required'),
  (2, 1, 2, 'err_refresh_token_required', 'Token odświeżania jest wymagany'),
  (1, 1, 2, 'err_invalid_reset_token', 'Invalid reset token'),
  (2, 1, 2, 'err_invalid_reset_token', 'Nieprawidłowy token resetowania hasła'),
  (1, 1, 2, 'err_reset_token_expired', 'Reset token has expired'),
  (2, 1, 2, 'err_reset_token_expired', 'Token resetowania hasła wygasł'),
  (1, 1, 2, 'err_passwords_do_not_match', 'Passwords do not match'),
  (2, 1, 2, 'err_passwords_do_not_match', 'Hasła nie są zgodne'),
  (1, 1, 2, 'err_invalid_password', 'Password must be at least 10 characters long and contain at least one lowercase letter, one uppercase letter, and one digit'),
  (2, 1, 2, 'err_invalid_password', 'Hasło musi mieć co najmniej 10 znaków i zawierać co najmniej jedną małą literę, jedną wielką literę i jedną cyfrę'),
  (1, 1, 2, 'err_token_password_required', 'Token and password are required'),
  (2, 1, 2, 'err_token_password_required', 'Token i hasło są wymagane'),
  (1, 1, 2, 'err_invalid_verification_token', 'Invalid verification token'),
  (2, 1, 2, 'err_invalid_verification_token', 'Nieprawidłowy token weryfikacyjny'),
  (1, 1, 2, 'err_verification_token_expired', 'Verification token has expired'),
  (2, 1, 2, 'err_verification_token_expired', 'Token weryfikacyjny wygasł'),
  (1, 1, 2, 'err_bad_attribute', 'Bad attribute'),
  (2, 1, 2, 'err_bad_attribute', 'Nieprawidłowy parametr'),
  (1, 1, 2, 'err_internal_server_error', 'Internal server error'),
  (2, 1, 2, 'err_internal_server_error', 'Wewnętrzny błąd serwera'),

  -- auth: account flow messages
  (1, 1, 3, 'auth_registration_successful', 'Registration successful. Please check your email to verify your account.'),
  (2, 1, 3, 'auth_registration_successful', 'Rejestracja zakończona pomyślnie. Sprawdź skrzynkę e-mail, aby potwierdzić konto.'),
  (1, 1, 3, 'auth_if_account_exists', 'If an account with this email exists, a password reset link has been sent.'),
  (2, 1, 3, 'auth_if_account_exists', 'Jeśli istnieje konto z tym adresem e-mail, wysłaliśmy na nie link do zresetowania hasła.'),
  (1, 1, 3, 'auth_password_reset_successfully', 'Your password has been reset successfully.'),
  (2, 1, 3, 'auth_password_reset_successfully', 'Hasło zostało pomyślnie zresetowane.'),
  (1, 1, 3, 'auth_logged_out_successfully', 'Logged out successfully.'),
  (2, 1, 3, 'auth_logged_out_successfully', 'Wylogowano pomyślnie.'),

  -- email: the verification and password reset e-mails, the administrator notice's title
  (1, 1, 4, 'email_verification_subject', 'Verify your email address'),
  (2, 1, 4, 'email_verification_subject', 'Potwierdź swój adres e-mail'),
  (1, 1, 4, 'email_verification_title', 'Email verification'),
  (2, 1, 4, 'email_verification_title', 'Potwierdzenie adresu e-mail'),
  (1, 1, 4, 'email_greeting', 'Hello,'),
  (2, 1, 4, 'email_greeting', 'Dzień dobry,'),
  (1, 1, 4, 'email_verification_message1', 'Thank you for registering. Please confirm your email address by clicking the button below.'),
  (2, 1, 4, 'email_verification_message1', 'Dziękujemy za rejestrację. Potwierdź swój adres e-mail, klikając poniższy przycisk.'),
  (1, 1, 4, 'email_verify_button', 'Verify email address'),
  (2, 1, 4, 'email_verify_button', 'Potwierdź adres e-mail'),
  (1, 1, 4, 'email_or_copy', 'Or copy and paste this link into your browser:'),
  (2, 1, 4, 'email_or_copy', 'Możesz też skopiować poniższy link i wkleić go do przeglądarki:'),
  (1, 1, 4, 'email_verification_note', 'This link will expire in 24 hours.'),
  (2, 1, 4, 'email_verification_note', 'Link wygaśnie po 24 godzinach.'),
  (1, 1, 4, 'email_ignore', 'If you did not create an account, you can safely ignore this email.'),
  (2, 1, 4, 'email_ignore', 'Jeśli to nie Ty zakładałeś konto, możesz bezpiecznie zignorować tę wiadomość.'),
  (1, 1, 4, 'email_password_reset_subject', 'Reset your password'),
  (2, 1, 4, 'email_password_reset_subject', 'Zresetuj hasło'),
  (1, 1, 4, 'email_password_reset_title', 'Password reset'),
  (2, 1, 4, 'email_password_reset_title', 'Resetowanie hasła'),
  (1, 1, 4, 'email_password_reset_message1', 'We received a request to reset your password. Click the button below to choose a new one.'),
  (2, 1, 4, 'email_password_reset_message1', 'Otrzymaliśmy prośbę o zresetowanie Twojego hasła. Kliknij poniższy przycisk, aby ustawić nowe hasło.'),
  (1, 1, 4, 'email_reset_button', 'Reset password'),
  (2, 1, 4, 'email_reset_button', 'Zresetuj hasło'),
  (1, 1, 4, 'email_warning_title', 'Important:'),
  (2, 1, 4, 'email_warning_title', 'Ważne:'),
  (1, 1, 4, 'email_password_reset_warning', 'This link will expire in 1 hour and can be used only once.'),
  (2, 1, 4, 'email_password_reset_warning', 'Link wygaśnie po godzinie i można go użyć tylko raz.'),
  (1, 1, 4, 'email_ignore_reset', 'If you did not request a password reset, you can safely ignore this email. Your password will not change.'),
  (2, 1, 4, 'email_ignore_reset', 'Jeśli nie prosiłeś o zresetowanie hasła, możesz zignorować tę wiadomość. Twoje hasło pozostanie bez zmian.'),
  (1, 1, 4, 'email_footer', 'This is an automated message, please do not reply.'),
  (2, 1, 4, 'email_footer', 'Ta wiadomość została wysłana automatycznie, prosimy na nią nie odpowiadać.'),
  (1, 1, 4, 'email_admin_notification_title', 'New user registration'),
  (2, 1, 4, 'email_admin_notification_title', 'Nowa rejestracja użytkownika');

INSERT INTO `ps_product_lang`
  (`id_product`, `id_shop`, `id_lang`, `description`, `description_short`, `link_rewrite`,
   `meta_description`, `meta_keywords`, `meta_title`, `name`, `available_now`, `available_later`,
   `delivery_in_stock`, `delivery_out_stock`, `usage`)
VALUES
  (1, 1, 1,
   '<p>A soft cotton T-shirt with a <strong>round neck</strong> &amp; short sleeves.</p><ul><li>Pure cotton</li><li>Machine washable</li></ul>',
   '<p>Classic cotton T-shirt.</p>',
   'cotton-t-shirt', 'A soft cotton T-shirt for every day.', 't-shirt, cotton', 'Cotton T-shirt',
   'Cotton T-shirt', 'In stock', 'Back in stock soon', 'Ships in 1-2 days', 'Ships in 2-3 weeks',
   'Wash at 30 °C inside out.');

-- Load shedding (503 when a queue of blocking work is full).
INSERT INTO `orbo_translations` (`lang_id`, `scope_id`, `component_id`, `key`, `data`) VALUES
  (1, 1, 2, 'err_server_busy', 'The server is busy, please try again in a moment'),
  (2, 1, 2, 'err_server_busy', 'Serwer jest zajęty, spróbuj ponownie za chwilę');
