/*
 * Fits one program's match text against the forbidden and the observed templates and returns the
 * ids of what FindFittingTemplate finds; either stays empty when nothing fits.
 */
#include "service/appcontrol/first_sighting.h"

namespace kestrum {

TTemplateFit FitTemplates(const TProcessMatchText& AText, const TProcessTemplateList& AForbidden,
                          const TProcessTemplateList& AObserved) {
  TTemplateFit fit;
  if (const TProcessTemplate* forbidden = FindFittingTemplate(AForbidden, AText)) fit.Forbidden = forbidden->FId;
  if (const TProcessTemplate* observed = FindFittingTemplate(AObserved, AText)) fit.Observed = observed->FId;
  return fit;
}

}  // namespace kestrum
