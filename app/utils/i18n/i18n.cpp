/*
 * Keeps the translations in memory as a tree of language, scope, component and key, and answers
 * text lookups and JSON output from it. A load builds a complete new tree from database rows and
 * swaps it in under the exclusive lock; lookups take the shared lock. Built trees do not change,
 * so results can share their inner levels with the store and stay valid after a reload. The
 * translating functions at the end fall back to the key when a lookup fails, so callers always get
 * a text to show.
 */
#include "app/utils/i18n/i18n.hpp"

#include <algorithm>
#include <any>
#include <mutex>

#include "app/model/i18n.hpp"
#include "lib/json/writer.hpp"
#include "lib/web/web.hpp"

namespace brevalo::utils::i18n {

const errors::Error ErrLangIsoEmpty = errors::Error::New("lang_id_empty");
const errors::Error ErrScopeEmpty = errors::Error::New("scope_empty");
const errors::Error ErrComponentEmpty = errors::Error::New("component_empty");
const errors::Error ErrKeyEmpty = errors::Error::New("key_empty");
const errors::Error ErrLangIsoNotFoundInCache = errors::Error::New("lang_id_not_in_cache");
const errors::Error ErrScopeNotFoundInCache = errors::Error::New("scope_not_in_cache");
const errors::Error ErrComponentNotFoundInCache = errors::Error::New("component_not_in_cache");
const errors::Error ErrKeyNotFoundInCache = errors::Error::New("key_invalid_in_cache");

namespace {

const errors::Error& ErrInvalidArguments() {
  static const errors::Error err = errors::Error::New("invalid translation arguments");
  return err;
}

// Must run while the component is still mutable, before the tree shares it as const. Keys come out
// sorted, as the map holds them, and a component without texts gives {}.
void RenderComponentJSON(ComponentTexts& c) {
  c.json.clear();
  // 48 bytes per entry is only an estimate; longer texts make the string grow.
  c.json.reserve(c.texts.size() * 48);
  c.json.push_back('{');
  bool first = true;
  for (const auto& [key, value] : c.texts) {
    if (!first) c.json.push_back(',');
    first = false;
    json::AppendQuoted(c.json, key);
    c.json.push_back(':');
    json::AppendQuoted(c.json, value);
  }
  c.json.push_back('}');
}

// Builds a complete new tree; nothing of it changes after this returns.
std::shared_ptr<const TranslationResponse> BuildTree(const std::vector<model::Translation>& rows) {
  using MutableComponents = std::map<std::string, ComponentTexts, std::less<>>;
  using MutableScopes = std::map<std::string, MutableComponents, std::less<>>;
  // Staged by value because the final levels hold pointers to const and could not be filled row by
  // row. The operator[] chain below creates levels as they first appear, so rows may come in any
  // order.
  std::map<uint64_t, MutableScopes> staging;
  for (const auto& row : rows) {
    auto& texts = staging[row.LangID][row.Scope.Name][row.Component.Name].texts;
    // For a repeated key the later row wins. A row without data is stored as an empty text, which
    // Get then finds as a normal entry rather than reporting a missing key.
    texts.insert_or_assign(row.Key, row.Data.value_or(std::string()));
  }
  auto tree = std::make_shared<TranslationResponse>();
  for (auto& [lang, scopes] : staging) {
    auto scope_map = std::make_shared<ScopeMap>();
    for (auto& [scope, components] : scopes) {
      auto component_map = std::make_shared<ComponentMap>();
      for (auto& [component, texts] : components) {
        // Takes the texts out of staging without copying them; staging is discarded when the
        // function returns.
        auto c = std::make_shared<ComponentTexts>(std::move(texts));
        RenderComponentJSON(*c);
        component_map->emplace(component, std::move(c));
      }
      scope_map->emplace(scope, std::move(component_map));
    }
    tree->emplace(lang, std::move(scope_map));
  }
  return tree;
}

}  // namespace

namespace {

// Walks the tree in Go's map order, handing structure text to text() and each component's
// rendered JSON to component().
template <class Text, class ComponentJSON>
void WalkJSON(const TranslationResponse& tree, Text text, ComponentJSON component) {
  // Go writes map keys in text order, so language 10 comes before language 2.
  std::vector<std::pair<std::string, const ScopeMap*>> langs;
  langs.reserve(tree.size());
  // The scope pointers are borrowed from the tree, which outlives this walk.
  for (const auto& [id, scopes] : tree) langs.emplace_back(std::to_string(id), scopes.get());
  std::sort(langs.begin(), langs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string buf;
  text(std::string_view("{"));
  bool first_lang = true;
  for (const auto& [id, scopes] : langs) {
    buf.clear();
    if (!first_lang) buf.push_back(',');
    first_lang = false;
    // JSON member names must be strings, so the numeric id is quoted as well: language 2 opens
    // with "2":{.
    json::AppendQuoted(buf, id);
    buf.append(":{");
    text(buf);
    bool first_scope = true;
    for (const auto& [scope, components] : *scopes) {
      buf.clear();
      if (!first_scope) buf.push_back(',');
      first_scope = false;
      json::AppendQuoted(buf, scope);
      buf.append(":{");
      text(buf);
      bool first_component = true;
      for (const auto& [name, texts] : *components) {
        buf.clear();
        if (!first_component) buf.push_back(',');
        first_component = false;
        json::AppendQuoted(buf, name);
        buf.push_back(':');
        text(buf);
        component(texts);
      }
      text(std::string_view("}"));
    }
    text(std::string_view("}"));
  }
  text(std::string_view("}"));
}

}  // namespace

void WriteJSON(std::string& out, const TranslationResponse& tree) {
  WalkJSON(
      tree, [&](std::string_view t) { out.append(t); },
      [&](const std::shared_ptr<const ComponentTexts>& c) { out.append(c->json); });
}

// Structure text collects in pending until a component is reached, then becomes one part, followed
// by that component's JSON. Language 1, scope Backend and component be give three parts:
// {"1":{"Backend":{"be":, then the rendered texts, then }}}.
void AppendJSONChunks(std::vector<std::shared_ptr<const std::string>>& out,
                      const TranslationResponse& tree) {
  std::string pending;
  WalkJSON(
      tree, [&](std::string_view t) { pending.append(t); },
      [&](const std::shared_ptr<const ComponentTexts>& c) {
        out.push_back(std::make_shared<const std::string>(std::move(pending)));
        // A moved-from string has an unspecified value, so it is cleared before collecting again.
        pending.clear();
        // Shares ownership of the component: its texts stay alive while the answer is sent.
        out.push_back(std::shared_ptr<const std::string>(c, &c->json));
      });
  // The closing braces after the last component; for an empty tree this is the only part, {}.
  out.push_back(std::make_shared<const std::string>(std::move(pending)));
}

// Starts with an empty tree, so cache_ is never null and readers dereference it without a check.
TranslationsStore::TranslationsStore() : cache_(std::make_shared<TranslationResponse>()) {}

// Replaces the whole tree instead of merging: a key absent from rows is gone afterwards, and empty
// rows empty the store.
errors::Status TranslationsStore::LoadTranslations(const std::vector<model::Translation>& rows) {
  // The new tree is built before the lock is taken; readers only wait for the swap.
  const auto t0 = std::chrono::steady_clock::now();
  auto tree = BuildTree(rows);
  // Atomic because LastLoadDuration reads it without the mutex. It covers building the tree, not
  // waiting for the lock.
  load_ns_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
          .count(),
      std::memory_order_relaxed);
  std::unique_lock lock(mutex_);
  cache_ = std::move(tree);
  generation_.fetch_add(1, std::memory_order_relaxed);
  return errors::Ok();
}

errors::Status TranslationsStore::ReloadTranslations(const std::vector<model::Translation>& rows) {
  return LoadTranslations(rows);
}

// Checks the levels from the outside in and reports the first that fails, so an unknown language
// hides an empty scope. On failure the text describes the problem, such as "lang_id_not_in_cache:
// 7", and err is set; callers must test err before showing the text.
TranslationsStore::GetResult TranslationsStore::Get(uint64_t lang_id, std::string_view scope,
                                                    std::string_view component,
                                                    std::string_view key) const {
  std::shared_lock lock(mutex_);
  const auto& tree = *cache_;
  if (lang_id == 0) return {"lang_id_empty", ErrLangIsoEmpty};
  auto lang_it = tree.find(lang_id);
  if (lang_it == tree.end()) {
    return {"lang_id_not_in_cache: " + std::to_string(lang_id), ErrLangIsoNotFoundInCache};
  }
  if (scope.empty()) return {"scope_empty", ErrScopeEmpty};
  auto scope_it = lang_it->second->find(scope);
  if (scope_it == lang_it->second->end()) {
    return {"scope_not_in_cache: " + std::string(scope), ErrScopeNotFoundInCache};
  }
  if (component.empty()) return {"component_empty", ErrComponentEmpty};
  auto comp_it = scope_it->second->find(component);
  if (comp_it == scope_it->second->end()) {
    return {"component_not_in_cache: " + std::string(component), ErrComponentNotFoundInCache};
  }
  if (key.empty()) return {"key_empty", ErrKeyEmpty};
  auto key_it = comp_it->second->texts.find(key);
  if (key_it == comp_it->second->texts.end()) {
    return {"key_invalid_in_cache: " + std::string(key), ErrKeyNotFoundInCache};
  }
  // Copies the text while the lock is held, since a later reload may free the tree it came from.
  return {key_it->second, std::nullopt};
}

// Each empty argument widens the answer: language 0 returns all languages, an empty scope the
// whole language, and no components the whole scope. Arguments after the first empty one are
// ignored. New outer maps are built, but the components in them are shared with the store.
TranslationsStore::TreeResult TranslationsStore::GetTranslations(
    uint64_t lang_id, std::string_view scope, const std::vector<std::string>& components) const {
  std::shared_lock lock(mutex_);
  const auto& tree = *cache_;
  if (lang_id == 0) return {tree, std::nullopt};  // copies only the outer map
  auto lang_it = tree.find(lang_id);
  if (lang_it == tree.end()) return {std::nullopt, ErrInvalidArguments()};
  TranslationResponse out;
  if (scope.empty()) {
    out.emplace(lang_id, lang_it->second);
    return {std::move(out), std::nullopt};
  }
  auto scope_it = lang_it->second->find(scope);
  if (scope_it == lang_it->second->end()) return {std::nullopt, ErrInvalidArguments()};
  auto scopes = std::make_shared<ScopeMap>();
  if (components.empty()) {
    scopes->emplace(scope_it->first, scope_it->second);
    out.emplace(lang_id, std::move(scopes));
    return {std::move(out), std::nullopt};
  }
  auto picked = std::make_shared<ComponentMap>();
  bool missing = false;
  // An unknown name does not stop the loop: the components found are still returned, together with
  // the error. A name listed twice is kept once, because emplace ignores an existing key.
  for (const auto& name : components) {
    auto it = scope_it->second->find(name);
    if (it == scope_it->second->end()) {
      missing = true;
      continue;
    }
    picked->emplace(it->first, it->second);
  }
  scopes->emplace(scope_it->first, std::move(picked));
  out.emplace(lang_id, std::move(scopes));
  if (missing) return {std::move(out), ErrInvalidArguments()};
  return {std::move(out), std::nullopt};
}

TranslationsStore& TransStore() {
  // Built on the first call, which C++ makes thread-safe, so it does not depend on the
  // initialisation order of other files.
  static TranslationsStore store;
  return store;
}

std::string Format(std::string_view text, const std::vector<text::Arg>& args) {
  return text::Format(text, args);
}

// Splits the key at its first dot: "email.email_greeting" looks up email_greeting in component
// email, and "a.b.c" looks up "b.c" in a. Without a dot the component is be. The scope is always
// Backend.
std::string T3(uint64_t lang_id, std::string_view key, const std::vector<text::Arg>& args) {
  std::string_view component = "be";
  std::string_view entry = key;
  if (auto dot = key.find('.'); dot != std::string_view::npos) {
    component = key.substr(0, dot);
    entry = key.substr(dot + 1);
  }
  auto got = TransStore().Get(lang_id, "Backend", component, entry);
  // Drops the error text and returns the full key, component prefix included and without
  // formatting.
  if (got.err) return std::string(key);
  return Format(got.text, args);
}

std::string T_(const web::Ctx& ctx, std::string_view key, const std::vector<text::Arg>& args) {
  const std::any* v = ctx.Local("langID");
  if (v == nullptr) return std::string(key);
  // The pointer form of any_cast gives null instead of throwing when the type differs. The local
  // must hold exactly a uint64_t; a plain int would yield the key.
  const auto* id = std::any_cast<uint64_t>(v);
  if (id == nullptr) return std::string(key);
  return T3(*id, key, args);
}

}  // namespace brevalo::utils::i18n
