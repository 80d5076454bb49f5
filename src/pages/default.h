// Default: the counter component (ProgID "KQ_Counter.Default", NameInURL
// "Default") with its items DB_ADD and VIEW.
//
//   Start            -> WebClass_Start: the visit check of every plain call;
//                       a known visitor gets the snippet with the stored
//                       counts, anyone else is handed on to DB_ADD.
//   Respond(DB_ADD)  -> DB_ADD_Respond: stores the visit, brings the page
//                       row's counters up to date, writes the snippet.
//   Respond(VIEW)    -> VIEW_Respond: the statistics page.
//   Respond(PEEK)    -> PEEK_Respond: the counts, counting nobody (the host
//                       raises it read-only for "?peek=1").
//
// Each writes its answer in the form the URL asks (HostContext::form): the
// snippet for the plain URL, the counts as JSON for "Default.json", the badge
// for "Default.svg" (counter_forms.h); VIEW in JSON gives the page's figures.
//
// The host makes one instance per request, used on one thread, and runs
// everything the request does to the database as one unit of work, so a
// visit and its counters are stored together or not at all. Every step of a
// unit of work uses the one reading of the clock the host gives it (for a
// unit that counts, the one made once it holds the write lock: host/core/clock.h).
// The handlers trap no error: a failure (kq::Error) ends the handler and
// reaches the host, which rolls the unit back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/counter_database.h"
#include "host/component/registry.h"
#include "host/component/webclass.h"
#include "host/text/address_display.h"

namespace kq::pages {

inline constexpr std::string_view kProgId = "KQ_Counter.Default";
inline constexpr std::string_view kNameInUrl = "Default";

// The credit at the foot of the statistics page.
struct Credits {
  std::string link_target;  // stands in an href without quotes; see CheckCreditTarget
  std::string link_text;
  std::string line;
};

Credits DefaultCredits();
// Throws Error(kConfig) for a target that cannot stand in an attribute
// without quotes (empty, or holding a blank, a control character, a quote,
// "<", ">", "`" or "=").
void CheckCreditTarget(std::string_view target);

// How the host may answer a caller counted today without raising Start
// (host/runtime/known_visitors.h): the database file of the component's folder,
// the page row and visitor rows the visit check reads, the rule for when a
// caller found counted stays known, the new-window snippet Start writes for
// a known visitor, the session key DB_RST keeps its record set under, the
// visitor rows a count reads ahead, and where the counting keeps the day and
// time it last counted (for a clock stepped back). Its functions are pure.
std::shared_ptr<const KnownVisitorForm> KnownVisitorFormFor(std::string db_password);
// The connection text of the database file of the component's folder
// (ComponentInfo::counter_file).
std::function<std::string(std::string_view folder)> CounterFileFor(std::string db_password);

// The registration of Default, whose instances `create` makes: its items,
// known-visitor form, forms, peek item and script.
ComponentInfo DefaultComponent(std::function<std::unique_ptr<WebClass>()> create,
                               std::string db_password);

class Default final : public db::CounterDatabase {
 public:
  // `addresses`: how the statistics page shows the visitors' addresses.
  Default(std::string db_password, Credits credits,
          AddressDisplay addresses = AddressDisplay::kFull)
      : db::CounterDatabase(std::move(db_password)),
        credits_(std::move(credits)),
        addresses_(addresses) {}

  WebItem DB_ADD{"DB_ADD", [this] { DB_ADD_Respond(); }};
  WebItem VIEW{"VIEW", [this] { VIEW_Respond(); }};
  WebItem PEEK{"PEEK", [this] { PEEK_Respond(); }};

  void Start() override { WebClass_Start(); }
  WebItem* FindItem(std::string_view name) override;

  void WebClass_Start();
  void DB_ADD_Respond();
  void VIEW_Respond();
  void PEEK_Respond();

 private:
  // A value's text form, escaped for HTML.
  std::string Html(const Value& v) const;
  // A visitor's address as the page shows it (not escaped).
  std::string ShownAddress(const Value& address) const;
  // The statistics page's figures as JSON.
  void ViewJson();
  void MonthlyRecord();
  std::string BarWidth(const Value& count, const Value& best) const;
  // The counts of the record set open on the page row, in the form asked;
  // `counted`: this call counted its caller.
  void WriteCounts(bool counted);

  Credits credits_;
  AddressDisplay addresses_;
};

}  // namespace kq::pages
