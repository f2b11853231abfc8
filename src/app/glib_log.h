#pragma once
// GLib, GTK and WebKit report through GLib's log; this sends their records to
// the process log, in its format and with its lowest level, instead of only
// to standard error.

namespace korvale::app {

// Installs the writer; call once, before GTK is initialised, after the process
// logger is installed. Records below Info (GLib's debug) are dropped.
void route_glib_log_to_logger();

}  // namespace korvale::app
