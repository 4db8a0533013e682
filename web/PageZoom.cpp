#include "web/PageZoom.h"

#include <algorithm>
#include <iterator>

namespace orvelle {
namespace {

// The steps browsers have made familiar, between half and three times the page's size.
constexpr double kSteps[] = {0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
// Levels closer than this count as the same step: a level read back from the view may have been
// rounded on its way.
constexpr double kSameStep = 0.005;

}  // namespace

double zoomLevelAfter(double level, ZoomChange change) {
  switch (change) {
    case ZoomChange::reset:
      return kUnzoomed;
    case ZoomChange::in: {
      const auto* next = std::find_if(std::begin(kSteps), std::end(kSteps),
                                      [level](double step) { return step > level + kSameStep; });
      return next != std::end(kSteps) ? *next : kSteps[std::size(kSteps) - 1];
    }
    case ZoomChange::out: {
      const auto next = std::find_if(std::rbegin(kSteps), std::rend(kSteps),
                                     [level](double step) { return step < level - kSameStep; });
      return next != std::rend(kSteps) ? *next : kSteps[0];
    }
  }
  return kUnzoomed;
}

}  // namespace orvelle
