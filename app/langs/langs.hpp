#pragma once
// Read access to the language and translation tables.
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/model/i18n.hpp"
#include "app/view/language.hpp"
#include "lib/errors/errors.hpp"

namespace langs {

class LangsRepo {
 public:
  errors::Result<std::vector<view::Language>> GetActive() const;
  errors::Result<std::vector<model::Translation>> GetAllTranslations() const;
  errors::Result<view::Language> GetDefault() const;
  errors::Result<view::Language> GetByISOCode(std::string_view iso_code) const;
  errors::Result<view::Language> GetById(uint64_t id) const;
};

}  // namespace langs
