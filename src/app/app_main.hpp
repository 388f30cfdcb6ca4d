// The process entry of the back end.
#pragma once

namespace velmo::app {

// Runs the application: `velmo` (window "main" in the GTK host) or `velmo --serve [--port N]`
// (the browser host on 127.0.0.1). Returns the process exit code; the fatal paths exit directly
// (101: the application context could not be built; 70: the application could not be built).
int app_main(int argc, char** argv);

}  // namespace velmo::app
