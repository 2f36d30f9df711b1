#pragma once
// Whether a helper program the service starts in a session has a display to
// show its window on (Qt would abort without one).
namespace kestrum {

bool HasDisplay();

}  // namespace kestrum
