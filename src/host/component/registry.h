// ComponentRegistry: the components the host can create, by ProgID.
//
// Register, Unregister and Create stand where a component library's
// registration entry points stood: main registers "KQ_Counter.Default" at
// start-up, and the host creates one new instance per request, released when
// the request ends. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/component/webclass.h"
#include "host/core/regional.h"
#include "host/core/value.h"

namespace kq {

// The form a call asks a component's answer in: `name` is the suffix of its
// URL ("<NameInURL>.<name>"; empty for the plain URL), `query` the URL's
// query as sent.
struct AnswerForm {
  std::string name;
  std::string query;
};

// For a component that counts each caller once a day: what the host needs to
// answer a caller already counted today without running Start
// (host/runtime/known_visitors.h). The host keeps the memory of the callers and when
// to forget it; what its rows mean, and when a row read still answers a
// caller remembered, is the component's and comes from here. A row below is
// a record set's fields in order.
struct KnownVisitorForm {
  using Row = std::vector<Value>;

  // The connection text of the component's database file in its folder.
  std::function<std::string(std::string_view folder)> connection_text;
  // The page row: a record-set text naming its columns, whose first row is
  // the one `reply`, `remembered_under` and `still_answers` are given, read
  // in one statement.
  std::string page_read;
  // What Start writes for such a caller, from the page row, in the form the
  // call asked for.
  std::function<std::string(const RegionalSettings& regional, const Row& page,
                            const AnswerForm& form)>
      reply;
  // A caller's visitor rows: a record-set text whose condition's literal is
  // replaced by the caller's address; and whether one of its rows shows the
  // caller counted on `day`.
  std::string visitor_days_read;
  std::function<bool(const Row& visitor, Date day)> counted_on;
  // The rule for a remembered caller. `remembered_under`: for a page row
  // read on `day` with a caller found counted that day, the stamp the caller
  // is remembered under, or nullopt when the row lets nobody be remembered.
  // `still_answers`: whether a page row read later answers the callers
  // remembered on `day` under `stamp`; false when some process may have
  // begun another day since (and with it removed their rows).
  std::function<std::optional<int64_t>(const Row& page, Date day)> remembered_under;
  std::function<bool(const Row& page, Date day, int64_t stamp)> still_answers;
  // The session key under which Start leaves the last record set it opened.
  std::string session_key;
  // The record-set text of the caller's visitor rows, as Start opens it for
  // a caller it then counts; null when not given. A counting unit reads it
  // ahead while it waits for its turn (ado::Workspace::SetReadAhead).
  std::function<std::string(const std::string& client)> visitor_read;
  // Where the counting keeps the moment it last counted, for a clock
  // stepped back (host/runtime/component_runner.h): the record-set text of the row
  // whose field `last_day_field` holds the day last counted, and the text
  // of the visitor rows of a day, whose field `time_field` holds the time
  // each was counted. A null `day_read`: every reading stands.
  std::string last_day_read;
  std::string last_day_field;
  std::function<std::string(const RegionalSettings& regional, Date day)> day_read;
  std::string time_field;
};

// For a component that counts: the files the host keeps in the component's
// folder with its latest counts, for a front server to answer with while the
// component cannot (host/runtime/last_counts.h). The host writes only what
// `files` hands it, from the first row `page_read` gives in the file the
// connection text names; the names are the files' own in that folder.
struct LastCountsForm {
  struct File {
    std::string name;
    std::string bytes;
    // The bytes are text (UTF-8) that the host writes in the character set
    // of the component's own answers, as it writes them; false: as they are.
    bool in_counter_charset = false;
  };
  std::function<std::string(std::string_view folder)> connection_text;
  std::string page_read;
  std::function<std::vector<File>(const RegionalSettings& regional,
                                  const KnownVisitorForm::Row& page)>
      files;
};

struct ComponentInfo {
  std::string progid;       // e.g. "KQ_Counter.Default"
  std::string name_in_url;  // e.g. "Default"
  std::vector<std::string> items;
  std::function<std::unique_ptr<WebClass>()> create;
  // Null: every plain call runs Start.
  std::shared_ptr<const KnownVisitorForm> known_visitor;
  // Of `items`, those that only a handler hands a request on to (NextItem),
  // which no URL raises: a URL naming one is refused as an unknown item is.
  std::vector<std::string> handed_on_items;
  // The connection text of the database file the component counts in, for
  // its folder: a run of Start (which may count) takes that file, with its
  // write lock, before its handlers run (host/runtime/component_runner.h).
  // Every component names one.
  std::function<std::string(std::string_view folder)> counter_file;
  // Null: no files of the latest counts are kept.
  std::shared_ptr<const LastCountsForm> last_counts = nullptr;
  // The forms its URL takes besides the plain one: "<NameInURL>.<form>"
  // runs the same events with HostContext::form set to it. Each is written
  // in UTF-8; the host names its type from the suffix.
  std::vector<std::string> forms = {};
  // Of `forms`, those in which a URL may raise an item ("?WCI="); in any
  // other, a URL naming an item is refused as an unknown item is.
  std::vector<std::string> item_forms = {};
  // The item that answers a plain call or a form without counting
  // ("?peek=1"), run read-only; it is one of `handed_on_items`. Empty: none.
  std::string peek_item = {};
  // The bytes of "<NameInURL>.js", served as they are (a script, cached and
  // validated by its ETag); empty: none.
  std::string script = {};
};

class ComponentRegistry {
 public:
  // Replaces an earlier registration of the same ProgID. Error(kConfig),
  // registering nothing, for a component that names no counter file.
  void Register(ComponentInfo info);
  // False when nothing was registered under the ProgID.
  bool Unregister(std::string_view progid);

  // A copy of the registration, or nullopt. ProgIDs ignore letter case.
  std::optional<ComponentInfo> Find(std::string_view progid) const;
  // The registration as it stands (shared, not copied: every request looks
  // it up), or null.
  std::shared_ptr<const ComponentInfo> FindByNameInUrl(std::string_view name_in_url) const;

  // A new instance; Error(kNotFound) for an unknown ProgID.
  std::unique_ptr<WebClass> Create(std::string_view progid) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const ComponentInfo>, std::less<>>
      by_progid_;  // key: lower case
};

}  // namespace kq
