/*
 * Reads languages and translations through a shared database handle and turns the rows into views
 * or records. Each read first gets the handle from Database(), so a repository built without a
 * database fails with an error before a query is sent. List reads return an empty vector when no
 * row matches, while single-language reads go through FirstLanguage and pass on the error of
 * First. The language reads skip rows marked deleted; the translation read filters nothing.
 * Nothing is cached here apart from fixed query texts, so every call queries the database again.
 */
#include "app/langs/langs.hpp"

#include "app/db/db.hpp"
#include "lib/sql/sql.hpp"

namespace brevalo::langs {

namespace {

// Every language query starts with this text; its condition follows.
const std::string& LanguageSelect() {
  // Built once, on the first call. The trailing blank matters, since callers append "WHERE ..."
  // directly.
  static const std::string q =
      "SELECT " + model::LanguageColumns() + " FROM " + model::Language::TableName() + " ";
  return q;
}

// Takes the result of Database() unchecked, so the single-row lookups can pass it straight in; its
// error is returned before the handle is dereferenced. `where` must bring its own ORDER BY and
// LIMIT, as nothing is added after it.
errors::Result<view::Language> FirstLanguage(const errors::Result<sql::DB*>& handle,
                                             std::string_view where, const sql::Args& args) {
  if (!handle) return errors::Fail(handle.error());
  std::string q = LanguageSelect();
  q += where;
  auto row = (*handle)->First(q, args);
  if (!row) return errors::Fail(row.error());
  return view::Language::From(model::Language::FromRow(*row));
}

}  // namespace

// The pointer is borrowed: db_ keeps ownership, so it must not be kept beyond the repository's own
// hold on the database.
errors::Result<sql::DB*> LangsRepo::Database() const {
  if (!db_) return errors::Fail(db::ErrNoDatabase());
  return db_.get();
}

errors::Result<std::vector<view::Language>> LangsRepo::GetActive() const {
  auto handle = Database();
  if (!handle) return errors::Fail(handle.error());
  std::string q = LanguageSelect();
  // With no ORDER BY, the order of the rows is up to the database; GetAll is the one sorted by id.
  q += "WHERE active = ? AND deleted_at IS NULL";
  auto rows = (*handle)->Query(q, {true});
  if (!rows) return errors::Fail(rows.error());
  std::vector<view::Language> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(view::Language::From(model::Language::FromRow(r)));
  return out;
}

errors::Result<std::vector<view::Language>> LangsRepo::GetAll() const {
  auto handle = Database();
  if (!handle) return errors::Fail(handle.error());
  std::string q = LanguageSelect();
  q += "WHERE deleted_at IS NULL ORDER BY id";
  auto rows = (*handle)->Query(q);
  if (!rows) return errors::Fail(rows.error());
  std::vector<view::Language> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(view::Language::From(model::Language::FromRow(r)));
  return out;
}

errors::Result<std::vector<model::Translation>> LangsRepo::GetAllTranslations() const {
  auto handle = Database();
  if (!handle) return errors::Fail(handle.error());
  // One join in place of a query per relation; the result is the same rows with relations.
  static const std::string q = "SELECT " + model::TranslationColumns("t.") +
                               ", s.name AS scope_name, c.name AS component_name FROM " +
                               model::Translation::TableName() + " t LEFT JOIN " +
                               model::Scope::TableName() + " s ON s.id = t.scope_id LEFT JOIN " +
                               model::Component::TableName() + " c ON c.id = t.component_id";
  auto rows = (*handle)->Query(q);
  if (!rows) return errors::Fail(rows.error());
  std::vector<model::Translation> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    model::Translation t = model::Translation::FromRow(r);
    // The language table is not joined, so only the ID of Language is filled. The LEFT JOINs keep
    // a translation whose scope or component row is missing: its ID is still set from the
    // translation, and its name reads as "".
    t.Language.ID = t.LangID;
    t.Scope.ID = t.ScopeID;
    t.Scope.Name = r.Text("scope_name");
    t.Component.ID = t.ComponentID;
    t.Component.Name = r.Text("component_name");
    out.push_back(std::move(t));
  }
  return out;
}

errors::Result<TranslationsFingerprint> LangsRepo::GetTranslationsFingerprint() const {
  auto handle = Database();
  if (!handle) return errors::Fail(handle.error());
  // InnoDB keeps each table's last commit time in memory: reading it costs no row access,
  // whatever the size of the tables.
  static const std::string q =
      std::string(
          "SELECT CAST(NOW() AS CHAR) AS now_text, "
          "IFNULL(CAST(MAX(UPDATE_TIME) AS CHAR), '') AS newest, "
          "GROUP_CONCAT(TABLE_NAME, '=', IFNULL(CAST(UPDATE_TIME AS CHAR), '-') "
          "ORDER BY TABLE_NAME SEPARATOR ',') AS tables "
          "FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN ('") +
      model::Language::TableName() + "', '" + model::Scope::TableName() + "', '" +
      model::Component::TableName() + "', '" + model::Translation::TableName() + "')";
  auto rows = (*handle)->Query(q);
  if (!rows) return errors::Fail(rows.error());
  TranslationsFingerprint f;
  // An aggregate without GROUP BY yields one row even when no table matches. A table with no known
  // update time shows as "name=-" in Tables and is ignored by MAX, so Newest is "" only when none
  // has one.
  if (!rows->empty()) {
    const auto& r = rows->front();
    f.Now = r.Text("now_text");
    f.Newest = r.Text("newest");
    f.Tables = r.Text("tables");
  }
  return f;
}

// If several languages are flagged as default, the lowest id wins.
errors::Result<view::Language> LangsRepo::GetDefault() const {
  return FirstLanguage(Database(),
                       "WHERE is_default = ? AND deleted_at IS NULL ORDER BY id LIMIT 1", {true});
}

errors::Result<view::Language> LangsRepo::GetByISOCode(std::string_view iso_code) const {
  // An empty code puts no condition on the code, as a zero-value filter would.
  if (iso_code.empty())
    return FirstLanguage(Database(), "WHERE deleted_at IS NULL ORDER BY id LIMIT 1", {});
  return FirstLanguage(Database(), "WHERE iso_code = ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
                       {iso_code});
}

errors::Result<view::Language> LangsRepo::GetById(uint64_t id) const {
  // Id 0 drops the id condition: with languages 3 and 7 not deleted, GetById(0) returns 3, not an
  // error.
  if (id == 0) return FirstLanguage(Database(), "WHERE deleted_at IS NULL ORDER BY id LIMIT 1", {});
  return FirstLanguage(Database(), "WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1", {id});
}

}  // namespace brevalo::langs
