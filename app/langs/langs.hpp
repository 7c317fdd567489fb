#pragma once
// Read access to the language and translation tables.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/i18n.hpp"
#include "app/view/language.hpp"
#include "lib/errors/errors.hpp"

namespace sql {
class DB;
}

namespace brevalo::langs {

// What changes when any of the four translation tables changes, read without touching
// their rows: each table's last update time, the newest of them, and the database's clock.
struct TranslationsFingerprint {
  std::string Tables;  // "name=update time" of each table, in name order
  std::string Newest;  // "YYYY-MM-DD HH:MM:SS", "" when none is known
  std::string Now;     // same form
};

class LangsRepo {
 public:
  // db may be nullptr (no database at start); every read then fails with db::ErrNoDatabase.
  explicit LangsRepo(std::shared_ptr<sql::DB> db = nullptr) : db_(std::move(db)) {}

  errors::Result<std::vector<view::Language>> GetActive() const;
  // Every language not deleted, by id.
  errors::Result<std::vector<view::Language>> GetAll() const;
  errors::Result<std::vector<model::Translation>> GetAllTranslations() const;
  errors::Result<TranslationsFingerprint> GetTranslationsFingerprint() const;
  errors::Result<view::Language> GetDefault() const;
  errors::Result<view::Language> GetByISOCode(std::string_view iso_code) const;
  errors::Result<view::Language> GetById(uint64_t id) const;

 private:
  errors::Result<sql::DB*> Database() const;

  std::shared_ptr<sql::DB> db_;
};

}  // namespace brevalo::langs
