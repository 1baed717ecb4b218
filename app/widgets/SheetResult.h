#pragma once

namespace kw::app {

// The end code of a sheet (a window's modal panel) closed with OK, the toolkit's "stopped"
// response; any other code is a cancel.
inline constexpr int kSheetOk = -1000;

} // namespace kw::app
