#pragma once
// Keeping the displays awake while a stream runs: a hold (the idle inhibitor) from a stream's start
// to its stop, and a user-activity declaration at each stream start that wakes a blanked screen.

#include <memory>
#include <string_view>

namespace qs {

class DisplaySleepInhibitor {
 public:
  // Releases the inhibitor when destroyed.
  class Hold {
   public:
    virtual ~Hold() = default;
  };

  virtual ~DisplaySleepInhibitor() = default;
  // Null when the system refused at once; a backend that does not wait for the system's answer
  // returns a hold that holds nothing if the system then refuses. `why` is shown by the system's
  // inhibitor list. Any thread; never waits for another program.
  virtual std::unique_ptr<Hold> inhibit(std::string_view why) = 0;
  // Counts as user activity, so a screen saver or a blanked display comes back. Any thread.
  virtual void declareActivity() = 0;
};

}  // namespace qs
