#ifndef OSTREL_INTERNAL_PROXYCORE_RULESET_MANAGER_H_
#define OSTREL_INTERNAL_PROXYCORE_RULESET_MANAGER_H_

// The rule sets of a document ("route"."rule_set"): "inline" sets with their
// rules, "local" sets read from a file in the source ("source", JSON) or
// binary ("binary") form. The route and DNS rules find them by tag.
//
// Life cycle, driven by the instance:
//   auto sets = Manager::Create(route_section, logger);  // decodes, reads nothing
//   route::RuleList::Build(route_section, **sets);           // rules take the matchers
//   sets->Load();            // start: every local file is read (failures stop the start)
//   sets->StartWatching();   // an edited file is read again and replaces its set in place
//   sets->Close();
// A set whose file changes keeps its Matcher object, so rules that hold it
// and connections being matched carry on; a file that no longer reads
// leaves the previous content in place (and logs why).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/route/rules.h"
#include "internal/proxycore/ruleset/matcher.h"
#include "internal/proxycore/ruleset/rule.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::ruleset {

// Reads a rule-set file in `format` ("source" or "binary"; "" guesses from
// the name: ".json" source, ".srs" binary). Failures name the file.
failure::Result<RuleSet> ReadFile(const std::string& path, std::string_view format);

class Manager final : public route::RuleSetProvider {
 public:
  // `route` is the document's "route" section (or null). Failures name the
  // key path ("route.rule_set[1].format: unknown format \"x\" (want source
  // or binary)").
  // With kInline only the inline sets are kept (for checking a document
  // without its files): the others are checked for their tag and type only.
  enum class Scope { kAll, kInline };
  static failure::Result<std::unique_ptr<Manager>> Create(const tree::Tree& route, adapter::Logger logger,
                                                          Scope scope = Scope::kAll);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const route::RuleSetMatcher* Find(std::string_view tag) const override;
  const Matcher* FindSet(std::string_view tag) const;
  std::vector<std::string> Tags() const;

  // Reads every local set that is not loaded yet.
  failure::Status Load();
  // Watches the local sets' files (inotify on their folders, so editors
  // that save by renaming are seen too).
  failure::Status StartWatching();
  // Stops watching; idempotent.
  void Close();

  // Reads one local set again now (the watcher's step).
  failure::Status Reload(std::string_view tag);

 private:
  struct Entry {
    std::string tag;
    std::string key_path;  // "route.rule_set[2]"
    bool local = false;
    std::string path;
    std::string format;
    std::unique_ptr<Matcher> matcher;
  };

  Manager() = default;
  void Watch();

  adapter::Logger log_;
  std::vector<Entry> entries_;
  // Folder watch descriptor -> (file name -> tags); set before the watcher runs.
  std::map<int, std::map<std::string, std::vector<std::string>>> watched_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  std::thread watcher_;
};

}  // namespace ostrel::proxycore::ruleset

#endif  // OSTREL_INTERNAL_PROXYCORE_RULESET_MANAGER_H_
