#pragma once
// The main of a benchmark program that needs Qt's application (fonts, image
// plug-ins, views), headless.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "platform/ui/application.h"

namespace bench_support {

inline int runQtBenchmarks(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ui::Application::shared();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench_support
