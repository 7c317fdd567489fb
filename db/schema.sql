-- Every table the portal reads but does not create. The tables the server adds come from
-- db/migrations/, which the server applies at start.
-- Load into an empty database: mariadb --default-character-set=utf8mb4 DB < db/schema.sql
SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS `orbo_customers` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `email` VARCHAR(255) NOT NULL,
  `password` VARCHAR(255) NULL,
  `first_name` VARCHAR(100) NULL,
  `last_name` VARCHAR(100) NULL,
  `role` VARCHAR(20) NULL DEFAULT 'user',
  `provider` VARCHAR(20) NULL DEFAULT 'local',
  `provider_id` VARCHAR(255) NULL,
  `avatar_url` VARCHAR(500) NULL,
  `is_active` TINYINT(1) NULL DEFAULT 1,
  `email_verified` TINYINT(1) NULL DEFAULT 0,
  `email_verification_token` VARCHAR(255) NULL,
  `email_verification_expires` DATETIME(3) NULL,
  `password_reset_token` VARCHAR(255) NULL,
  `password_reset_expires` DATETIME(3) NULL,
  `last_password_reset_request` DATETIME(3) NULL,
  `last_login_at` DATETIME(3) NULL,
  `lang` VARCHAR(10) NULL DEFAULT 'en',
  `created_at` DATETIME(3) NULL,
  `updated_at` DATETIME(3) NULL,
  `deleted_at` DATETIME(3) NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_orbo_customers_email` (`email`),
  KEY `idx_orbo_customers_deleted_at` (`deleted_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `orbo_language` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `created_at` DATETIME NOT NULL,
  `updated_at` DATETIME NULL,
  `deleted_at` DATETIME NULL,
  `name` VARCHAR(128) NOT NULL,
  `iso_code` VARCHAR(2) NOT NULL,
  `lang_code` VARCHAR(5) NOT NULL,
  `date_format` VARCHAR(32) NOT NULL,
  `date_format_short` VARCHAR(32) NOT NULL,
  `rtl` TINYINT(1) NOT NULL DEFAULT 0,
  `is_default` TINYINT(1) NOT NULL DEFAULT 0 COMMENT 'there should be only one default language',
  `active` TINYINT(1) NOT NULL DEFAULT 1,
  `flag` VARCHAR(16) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_language_deleted_at` (`deleted_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `orbo_scopes` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(255) NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_scopes_name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `orbo_components` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(255) NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_components_name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `orbo_translations` (
  `lang_id` BIGINT UNSIGNED NOT NULL,
  `scope_id` BIGINT UNSIGNED NOT NULL,
  `component_id` BIGINT UNSIGNED NOT NULL,
  `key` VARCHAR(255) NOT NULL,
  `data` TEXT NULL,
  PRIMARY KEY (`lang_id`, `scope_id`, `component_id`, `key`),
  KEY `idx_translations_scope` (`scope_id`),
  KEY `idx_translations_component` (`component_id`),
  CONSTRAINT `fk_translations_language` FOREIGN KEY (`lang_id`) REFERENCES `orbo_language` (`id`)
    ON UPDATE RESTRICT ON DELETE RESTRICT,
  CONSTRAINT `fk_translations_scope` FOREIGN KEY (`scope_id`) REFERENCES `orbo_scopes` (`id`)
    ON UPDATE RESTRICT ON DELETE RESTRICT,
  CONSTRAINT `fk_translations_component` FOREIGN KEY (`component_id`) REFERENCES `orbo_components` (`id`)
    ON UPDATE RESTRICT ON DELETE RESTRICT
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The shop's own product texts (PrestaShop layout); the portal only reads the columns below.
CREATE TABLE IF NOT EXISTS `ps_product_lang` (
  `id_product` INT UNSIGNED NOT NULL,
  `id_shop` INT UNSIGNED NOT NULL DEFAULT 1,
  `id_lang` INT UNSIGNED NOT NULL,
  `description` TEXT NULL,
  `description_short` TEXT NULL,
  `link_rewrite` VARCHAR(128) NOT NULL,
  `meta_description` VARCHAR(512) NULL,
  `meta_keywords` VARCHAR(255) NULL,
  `meta_title` VARCHAR(128) NULL,
  `name` VARCHAR(128) NOT NULL,
  `available_now` VARCHAR(255) NULL,
  `available_later` VARCHAR(255) NULL,
  `delivery_in_stock` VARCHAR(255) NULL,
  `delivery_out_stock` VARCHAR(255) NULL,
  `usage` TEXT NULL,
  PRIMARY KEY (`id_product`, `id_shop`, `id_lang`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
