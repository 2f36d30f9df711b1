#pragma once
// The monitor's rule for a process it sees: which templates the program fits, and
// whether the process counts as a running observed application, keeps running,
// or is stopped. The monitor's round and the exec guard both decide by it, so a
// program the guard lets start is one the round leaves running, and the other
// way round.
#include <cstdint>
#include <optional>

#include "service/appcontrol/process_template.h"

namespace kestrum {

// The first forbidden and the first observed template a program fits.
struct TTemplateFit {
  std::optional<std::int32_t> Forbidden;
  std::optional<std::int32_t> Observed;
  friend bool operator==(const TTemplateFit&, const TTemplateFit&) = default;
};

TTemplateFit FitTemplates(const TProcessMatchText& AText, const TProcessTemplateList& AForbidden,
                          const TProcessTemplateList& AObserved);

enum class TSightingVerdict {
  Uncontrolled,  // it fits no template
  Counted,       // a running observed application
  Left,          // it would be stopped, but was left running at the last check
  System,        // it would be stopped, but is not a user's process
  Stopped,
};

struct TSighting {
  TSightingVerdict Verdict = TSightingVerdict::Uncontrolled;
  std::int32_t AppId = 0;  // the application it fits (the forbidden one first); 0 when none
};

// An observed program runs and counts unless kill-all is on; kill-all makes an
// observed one as forbidden as a forbidden one. Whatever would be stopped keeps
// running with a leave from the last check, or when it is not a user's process.
// AHasLeave and AIsUserProcess are asked only when it comes to that.
template <class THasLeave, class TIsUserProcess>
TSighting JudgeSighting(const TTemplateFit& AFit, bool AKillAll, THasLeave&& AHasLeave,
                        TIsUserProcess&& AIsUserProcess) {
  if (AFit.Observed && !AKillAll) return {TSightingVerdict::Counted, *AFit.Observed};
  if (!AFit.Forbidden && !AFit.Observed) return {};
  const std::int32_t matched = AFit.Forbidden ? *AFit.Forbidden : *AFit.Observed;
  if (AHasLeave()) return {TSightingVerdict::Left, matched};
  if (!AIsUserProcess()) return {TSightingVerdict::System, matched};
  return {TSightingVerdict::Stopped, matched};
}

}  // namespace kestrum
