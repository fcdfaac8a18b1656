// Lets Ctrl-C reach the codecs' long loops over points.
#pragma once

#include "base/python.h"

// Asks the interpreter for pending signals once every `interval` points:
// PyErr_CheckSignals runs the Python handlers (SIGINT's raises
// KeyboardInterrupt). 4096 points take a few milliseconds, so an interrupt
// arrives well within a tenth of a second, and one check per 4096 points
// costs nothing measurable. Only the main thread runs handlers; elsewhere the
// check returns at once.
class signal_poll {
public:
    // True when a handler raised: its exception is the Python error set now,
    // for py::error_already_set to take.
    bool raised() {
        if (--countdown_ != 0)
            return false;
        countdown_ = interval;
        return PyErr_CheckSignals() != 0;
    }

private:
    static constexpr unsigned interval = 4096;
    unsigned countdown_ = interval;
};
