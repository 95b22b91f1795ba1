// Test-only: the wait between download attempts, replaced so that unit
// tests go through every attempt without waiting.
#pragma once

#include <chrono>
#include <functional>

namespace vorlen {

// Stands in for the sleep behind wait_before_resuming (nullptr restores it).
using ResumeSleep = std::function<void(std::chrono::seconds delay)>;
void set_resume_sleep(ResumeSleep sleep);

}  // namespace vorlen
