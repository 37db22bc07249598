/*
 * Supplies the Sleeper that really blocks: thread_sleeper() returns a shared ThreadSleeper whose
 * sleep() holds the calling thread for the whole pause.
 */
#include <chrono>
#include <thread>

#include "corvix/shared/sendbay.h"

namespace corvix::shared::sendbay {
namespace {

class ThreadSleeper : public Sleeper {
 public:
  void sleep(std::chrono::duration<double> pause) override { std::this_thread::sleep_for(pause); }
};

}  // namespace

std::shared_ptr<Sleeper> thread_sleeper() { return std::make_shared<ThreadSleeper>(); }

}  // namespace corvix::shared::sendbay
