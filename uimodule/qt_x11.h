#pragma once
// The GUI toolkit's own X11 connection, for the platform's X11 pieces that work
// on it: the xcb connection and the Xlib Display around it; nullptr each when
// the toolkit does not run on X11.
namespace kestrum {

void* QtX11Connection();
void* QtX11Display();

}  // namespace kestrum
