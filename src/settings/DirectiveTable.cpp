// The table of directives: the only place that spells a key of the settings
// file, its default and zvud's option for it.

#include "settings/Directives.h"

namespace zv {
namespace {

// Follows a chain of member pointers to a field, one pointer for each level of the recursion. For
// <&S::Budgets, &B::MaxRate> the first step yields the TBudgetSettings inside the settings, the
// second its MaxRate. Each pointer must belong to the type reached so far, or the row does not
// compile. TObject is deduced with its const, so the same code gives StoreInto a field it can
// assign and ShowOf one it can only read. The reference points into the caller's object and lives
// no longer than it.
template <auto Member, auto... Rest, class TObject>
constexpr auto& FieldIn(TObject& object) {
  // Has to be `if constexpr`: at the last pointer Rest is empty, and a FieldIn<> without a Member
  // would not compile even in a branch that is never run.
  if constexpr (sizeof...(Rest) == 0) {
    return object.*Member;
  } else {
    return FieldIn<Rest...>(object.*Member);
  }
}

// Each pair of parser and path makes its own plain function, which fits the Store pointer of
// TValueSlot without any captured state. When Parse raises, the assignment does not happen and the
// field keeps its former value.
template <class TKind, auto... Path>
void StoreInto(std::string_view text, TSettings& into) {
  FieldIn<Path...>(into) = TKind::Parse(text);
}

// The way back from StoreInto: the same TKind and Path, so the text comes from the very field that
// Store fills.
template <class TKind, auto... Path>
std::string ShowOf(const TSettings& from) {
  return TKind::Text(FieldIn<Path...>(from));
}

// The parser `TKind` filling the field at `Path` (member pointers from TSettings).
template <class TKind, auto... Path>
constexpr TValueSlot Into() {
  // Store, Show and the tag all come from one Path, so a row cannot read one field and write
  // another. The tag serves by its address alone: kFieldTag is an inline variable with one
  // instance per Path in the whole program, which lets DirectiveFilling compare an address taken
  // elsewhere with the one stored here.
  return {TKind::Name, TKind::TypeName, &StoreInto<TKind, Path...>, &ShowOf<TKind, Path...>,
          &kFieldTag<Path...>};
}

using S = TSettings;
using R = TRolloutSettings;
using B = TBudgetSettings;
using TGroup::Budgets;
using TGroup::Rollout;
using TGroup::Service;
using TGroup::Zvud;
using TReload::InFlight;
using TReload::Restarts;
using TReload::StartOnly;
using TWindowUse::None;
using TWindowUse::Reads;
using TWindowUse::ReadsWrites;
namespace v = value;

// A row gives key, default, option, help, group, window use, reload and parser; the trailing
// InFile and AsStored fall back to Refused and to Value when left out. A default must suit Value,
// through which DefaultSettings takes it, and also AsStored where there is one, since
// ReadDirective uses that. UpgradeType and AppVersion have such a second slot, and both of its
// ends fill the same field. Many help texts repeat the default in words, and TBudgetSettings
// repeats that of TurnHold, so a changed default has to be changed there too.
constexpr TDirective kTable[] = {
    {"ServicePort", "9000", "--port", "TCP port to listen on (9000; 0: any free port, logged)",
     Service, ReadsWrites, Restarts, Into<v::TInteger, &S::Port>(), TInFile::Default},
    {"ReleasePath", "", "--release-dir", "the release folder to publish", Service, ReadsWrites,
     Restarts, Into<v::TText, &S::ReleaseDir>()},
    {"UpgradeType", "0", "--upgrade-type",
     "upgrade method: 0 smart file mode, 1 version control mode", Service, ReadsWrites, Restarts,
     Into<v::TUpgradeMethod, &S::UpgradeType>(), TInFile::Default,
     Into<v::TInteger, &S::UpgradeType>()},
    {"AppVersion", "0.0.0.0", "--app-version", "application version a.b.c.d (0.0.0.0)", Service,
     ReadsWrites, Restarts, Into<v::TVersion, &S::AppVersion>(), TInFile::Refused,
     Into<v::TText, &S::AppVersion>()},
    {"SendTimeout", "300", "--send-timeout",
     "seconds a reply may make no progress before its connection ends (300; 0: never)", Zvud, None,
     Restarts, Into<v::TSeconds, &S::SendTimeout>(), TInFile::Default},
    {"RequestTimeout", "30", "--request-timeout",
     "seconds a request may take to arrive whole from its first byte before its connection ends "
     "(30; 0: never)",
     Zvud, None, Restarts, Into<v::TSeconds, &S::RequestTimeout>(), TInFile::Default},
    {"WatchMode", "auto", "--watch",
     "how changes in the release folder are seen: auto (polling on network file systems, else "
     "events), events or poll",
     Zvud, None, Restarts, Into<v::TWatch, &S::Watch>(), TInFile::Default},
    {"PollSeconds", "5", "--poll-seconds", "seconds between two polls of the folder (5)", Zvud,
     None, Restarts, Into<v::TPeriod, &S::PollSeconds>(), TInFile::Default},
    {"ProxyProtocol", "0", "--proxy-protocol",
     "behind HAProxy (send-proxy or send-proxy-v2): every connection begins with a PROXY header "
     "naming the client; one without it is closed",
     Zvud, None, Restarts, Into<v::TSwitch, &S::ProxyProtocol>(), TInFile::Default},
    {"ProxyFrom", "127.0.0.0/8,::1", "--proxy-from",
     "with --proxy-protocol: the balancers' addresses or prefixes, comma-separated (e.g. "
     "10.0.0.5,10.1.0.0/16); connections from any other peer are closed unanswered "
     "(127.0.0.0/8,::1)",
     Zvud, None, Restarts, Into<v::TTrustedPrefixes, &S::ProxyFrom>()},
    {"Metrics", "", "--metrics",
     "serve Prometheus metrics at http://HOST:PORT/metrics (e.g. 127.0.0.1:9101; [::1]:9101; "
     "port 0: any free port, logged)",
     Zvud, None, StartOnly, Into<v::TListen, &S::Metrics>()},
    {"KeptBytes", "32MB", "--kept-bytes",
     "the most bytes of small files kept in memory to answer from, for every list together: a "
     "number and B, with k, M, G or T (powers of 1000) before it (32MB; 0: none kept)",
     Zvud, None, InFlight, Into<v::TSize, &S::KeptBytes>()},
    {"CandidatePath", "", "--candidate-dir",
     "the next release's folder, which a staged rollout sends to some clients first (none: every "
     "client gets the release folder)",
     Rollout, ReadsWrites, InFlight, Into<v::TText, &S::Rollout, &R::CandidatePath>()},
    {"CandidateVersion", "", "--candidate-version",
     "the version a.b.c.d of the candidate's list (the application version)", Rollout, ReadsWrites,
     InFlight, Into<v::TOptionalVersion, &S::Rollout, &R::CandidateVersion>()},
    {"RolloutPercent", "0", "--rollout-percent",
     "the share of clients that get the candidate, 0 to 100 with up to two decimals (0)", Rollout,
     ReadsWrites, InFlight, Into<v::TPercent, &S::Rollout, &R::Share>()},
    {"RolloutFirst", "", "--rollout-first",
     "addresses or prefixes whose clients always get the candidate, comma-separated (e.g. "
     "10.20.0.0/16); \"\": none",
     Rollout, ReadsWrites, InFlight, Into<v::TPrefixes, &S::Rollout, &R::First>()},
    {"RolloutSchedule", "", "--rollout-schedule",
     "steps \"TIME PERCENT\", comma-separated, TIME in ISO 8601 with its offset (e.g. "
     "\"2026-12-14T09:00+08:00 5, 2026-12-15T09:00+08:00 25\"); from each step's time the share "
     "is its percent",
     Rollout, ReadsWrites, InFlight, Into<v::TSchedule, &S::Rollout, &R::Schedule>()},
    {"MaxRate", "0", "--max-rate",
     "the most reply bytes per second of all clients together: a number and a unit, B or bit, "
     "with k, M, G or T (powers of 1000) before it (e.g. 800Mbit, 100MB; a bare number is bytes; "
     "0: no budget)",
     Budgets, Reads, InFlight, Into<v::TRate, &S::Budgets, &B::MaxRate>()},
    {"ClientRate", "0", "--client-rate",
     "the most reply bytes per second of one connection, as --max-rate (0: no budget)", Budgets,
     Reads, InFlight, Into<v::TRate, &S::Budgets, &B::ClientRate>()},
    {"SiteRates", "", "--site-rates",
     "budgets of sites: \"PREFIX RATE\", comma-separated (e.g. \"10.1.0.0/16 20Mbit, "
     "10.2.0.0/16 5Mbit\"); the clients in a prefix (the longest that holds them) share its "
     "rate; \"\": none",
     Budgets, Reads, InFlight, Into<v::TSites, &S::Budgets, &B::Sites>()},
    {"MaxTransfers", "0", "--max-transfers",
     "file replies over 64 KiB in flight at once; further ones wait in the order they came (0: "
     "no limit)",
     Budgets, Reads, InFlight, Into<v::TCount, &S::Budgets, &B::MaxTransfers>()},
    {"TurnHold", "30", "--turn-hold",
     "seconds after which a connection gives its turn back, once its file in flight is done, "
     "while other transfers wait; it then asks again at the end of the line",
     Budgets, Reads, InFlight, Into<v::THold, &S::Budgets, &B::TurnHold>()},
    {"MirrorListen", "", "--mirror-listen",
     "HOST:PORT of the mirror endpoint that branch servers fetch releases from (none)",
     TGroup::Mirror, None, StartOnly, Into<v::TListen, &S::MirrorListen>()},
};

}  // namespace

// The only way to the table, which is local to its source. The span takes its length from the
// array, so a new row reaches every loop over Directives() by itself. The table is a compile-time
// constant: the view never dangles and can be used even while other statics are being set up.
std::span<const TDirective> Directives() { return kTable; }

}  // namespace zv
