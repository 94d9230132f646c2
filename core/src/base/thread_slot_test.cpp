/*
 * Checks that a slot hands each thread one object of its own and destroys it when the thread ends,
 * using a global count of live objects.
 */
#include "core/src/base/thread_slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tolmark {
namespace {

std::atomic<int> alive{0};

struct Counted {
  Counted() { alive.fetch_add(1); }
  ~Counted() { alive.fetch_sub(1); }
  int uses = 0;
};

// One value a thread, kept from call to call and dropped when the thread ends.
TEST(ThreadSlot, OneValueAThreadDroppedAtExit) {
  static ThreadSlot<Counted> slot;
  Counted& mine = slot.get();
  ++mine.uses;
  EXPECT_EQ(&slot.get(), &mine);
  EXPECT_EQ(slot.get().uses, 1);
  const int before = alive.load();
  std::vector<const Counted*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      Counted& c = slot.get();
      c.uses += 2;
      // The count is 2 only if the second get returned the same fresh object; a null reports
      // failure to the main thread.
      seen[i] = slot.get().uses == 2 ? &c : nullptr;
    });
  for (auto& t : threads) t.join();
  // These objects are gone after the joins, so their pointers are only compared.
  for (const Counted* p : seen) {
    EXPECT_NE(p, nullptr);
    EXPECT_NE(p, &mine);
  }
  EXPECT_EQ(alive.load(), before);
  EXPECT_EQ(slot.get().uses, 1);
}

}  // namespace
}  // namespace tolmark
