/*
 * Cancellation travels through linked CancelState objects, while a Context points at a node that
 * leads to its parent node and the nearest state. A derived state registers a callback with the
 * parent's state, so cancelling a parent cancels its children; cancel functions and timers enter
 * through the same Cancel, and the first call decides the error. A child holds its parent
 * strongly, but callbacks, timers and cancel functions hold the child weakly, so none of them
 * keeps an abandoned child alive.
 */
#include "base/context.h"

#include <map>
#include <mutex>
#include <thread>

#include "base/cond_var.h"
#include "base/timer_queue.h"

namespace base {
namespace internal {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  CondVar cv;
  bool done = false;
  Error err;
  Error cause;
  // Set before the state is shared and not changed after, so Cancel and the destructor read it
  // without mu.
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback now running outside mu, and below its thread, so Unregister can tell what to wait
  // for; 0 when none runs.
  uint64_t running_id = 0;
  std::thread::id running_thread;

  // Link to the parent's state, removed once this state is done.
  std::shared_ptr<CancelState> parent;
  uint64_t parent_registration = 0;
  uint64_t timer_id = 0;

  ~CancelState();
  void Cancel(Error e, Error c);
  // Returns 0 when the state is already done; `fn` has then run inline.
  uint64_t Register(std::function<void()> fn);
  void Unregister(uint64_t id);
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable state, may be null
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

// Only the first call has an effect; a later one returns at once, perhaps while the first is still
// running callbacks.
void CancelState::Cancel(Error e, Error c) {
  std::unique_lock lock(mu);
  if (done) return;
  done = true;
  err = std::move(e);
  cause = c ? std::move(c) : err;
  // Wakes SleepFor and WaitDone before any callback runs, so a slow callback does not hold them
  // up.
  cv.notify_all();
  // Takes callbacks one by one, lowest id first, and drops mu around each, so a callback may use
  // this state and other threads may unregister meanwhile.
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    auto fn = std::move(it->second);
    running_id = it->first;
    running_thread = std::this_thread::get_id();
    callbacks.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    running_id = 0;
    cv.notify_all();
  }
  // Moved out under mu so the destructor finds nothing left to undo. The removals themselves wait
  // until mu is released, since Unregister locks the parent and may block on its running callback.
  auto p = std::move(parent);
  uint64_t reg = std::exchange(parent_registration, 0);
  uint64_t timer = std::exchange(timer_id, 0);
  lock.unlock();
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a timer is set only with a deadline
  if (timer != 0) TimerQueue::Get().Remove(*deadline, timer);
  if (p && reg != 0) p->Unregister(reg);
}

CancelState::~CancelState() {
  // A context dropped without being cancelled leaves no entry behind in its
  // parent or in the timer.
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a timer is set only with a deadline
  if (timer_id != 0) TimerQueue::Get().Remove(*deadline, timer_id);
  if (parent && parent_registration != 0) parent->Unregister(parent_registration);
}

uint64_t CancelState::Register(std::function<void()> fn) {
  {
    std::lock_guard lock(mu);
    if (!done) {
      uint64_t id = next_id++;
      callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Runs outside mu because the callback may lock this state, as the one from NewChildState does.
  fn();
  return 0;
}

// A callback still queued is simply erased. One that is running is waited for, except on its own
// thread, where waiting would deadlock: a parent's Cancel runs the child's Cancel, which
// unregisters from that same parent.
void CancelState::Unregister(uint64_t id) {
  std::unique_lock lock(mu);
  if (callbacks.erase(id) > 0) return;
  cv.wait(lock, [&] { return running_id != id || running_thread == std::this_thread::get_id(); });
}

}  // namespace internal

using internal::CancelState;
using internal::ContextNode;

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void DoneRegistration::Reset() {
  if (state_ && id_ != 0) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

// As a friend of Context, gives the free functions below its private constructor and node.
struct ContextFactory {
  static Context Make(std::shared_ptr<const ContextNode> node) { return Context(std::move(node)); }
  static const std::shared_ptr<const ContextNode>& Node(const Context& c) { return c.node_; }
};

Context Context::Background() {
  static const std::shared_ptr<const ContextNode> kRoot = std::make_shared<ContextNode>();
  return Context(kRoot);
}

bool Context::Done() const {
  auto& st = node_->cancel;
  if (!st) return false;
  std::lock_guard lock(st->mu);
  return st->done;
}

Error Context::Err() const {
  auto& st = node_->cancel;
  if (!st) return Error();
  std::lock_guard lock(st->mu);
  return st->done ? st->err : Error();
}

Error Context::Cause() const {
  auto& st = node_->cancel;
  if (!st) return Error();
  std::lock_guard lock(st->mu);
  return st->done ? st->cause : Error();
}

std::optional<Clock::time_point> Context::Deadline() const {
  auto& st = node_->cancel;
  if (!st) return std::nullopt;
  std::lock_guard lock(st->mu);
  return st->deadline;
}

// The nearest node wins, so a key set again in a child hides the parent's value there.
const void* Context::FindValue(const void* key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  auto& st = node_->cancel;
  if (!st) return DoneRegistration();
  uint64_t id = st->Register(std::move(fn));
  if (id == 0) return DoneRegistration();
  return DoneRegistration(st, id);
}

Error Context::SleepFor(Clock::duration d) const {
  const Clock::time_point until = Clock::now() + d;
  auto& st = node_->cancel;
  if (!st) {
    std::mutex mu;
    CondVar cv;
    std::unique_lock lock(mu);
    // Nothing notifies this local cv, so no_timeout is a spurious wake-up and the wait resumes
    // towards the same time point.
    while (cv.wait_until(lock, until) == std::cv_status::no_timeout) {
    }
    return Error();
  }
  std::unique_lock lock(st->mu);
  if (st->cv.wait_until(lock, until, [&] { return st->done; })) return st->err;
  return Error();
}

void Context::WaitDone() const {
  auto& st = node_->cancel;
  if (!st) {
    // A context that is never done: the wait never ends.
    for (;;) (void)SleepFor(std::chrono::hours(24));
  }
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->done; });
}

namespace {

std::shared_ptr<CancelState> NewChildState(const Context& parent,
                                           std::optional<Clock::time_point> deadline) {
  auto st = std::make_shared<CancelState>();
  const auto& pnode = ContextFactory::Node(parent);
  auto parent_deadline = parent.Deadline();
  st->deadline = deadline;
  if (parent_deadline && (!deadline || *parent_deadline <= *deadline)) {
    st->deadline = parent_deadline;
  }
  if (pnode->cancel) {
    std::weak_ptr<CancelState> weak_child = st;
    // A strong pointer to the parent would form a cycle here, as the parent's state owns this
    // callback.
    std::weak_ptr<CancelState> weak_parent = pnode->cancel;
    uint64_t reg = pnode->cancel->Register([weak_child, weak_parent] {
      auto child = weak_child.lock();
      auto p = weak_parent.lock();
      if (!child || !p) return;
      Error e, c;
      {
        std::lock_guard lock(p->mu);
        e = p->err;
        c = p->cause;
      }
      child->Cancel(e, c);
    });
    if (reg != 0) {
      std::lock_guard lock(st->mu);
      // The parent may be cancelled between Register and this lock. The child's Cancel has then
      // already finished with its links, so none is stored; the parent took the callback off its
      // list before running it.
      if (!st->done) {
        st->parent = pnode->cancel;
        st->parent_registration = reg;
      } else {
        reg = 0;
      }
    }
  }
  return st;
}

Context MakeChild(const Context& parent, std::shared_ptr<CancelState> st) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextFactory::Node(parent);
  node->cancel = std::move(st);
  return ContextFactory::Make(std::move(node));
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto st = NewChildState(parent, std::nullopt);
  std::weak_ptr<CancelState> weak = st;
  return {MakeChild(parent, st), [weak] {
            if (auto s = weak.lock()) s->Cancel(Canceled(), Error());
          }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto st = NewChildState(parent, std::nullopt);
  std::weak_ptr<CancelState> weak = st;
  return {MakeChild(parent, st), [weak](Error cause) {
            if (auto s = weak.lock()) s->Cancel(Canceled(), std::move(cause));
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  // With the parent due at 5 s and a request for 8 s, the parent's cancellation comes first, so
  // the child needs no timer and reports 5 s.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto st = NewChildState(parent, deadline);
  std::weak_ptr<CancelState> weak = st;
  Context ctx = MakeChild(parent, st);
  if (Clock::now() >= deadline) {
    st->Cancel(DeadlineExceeded(), Error());
  } else {
    auto added = internal::TimerQueue::Get().Add(deadline, [weak] {
      if (auto s = weak.lock()) s->Cancel(DeadlineExceeded(), Error());
    });
    if (!added) {
      // A deadline nothing can enforce would let the work run on unbounded:
      // the context ends at once, with the reason as its cause.
      st->Cancel(Canceled(), added.error());
      return {ctx, [] {}};
    }
    uint64_t id = *added;
    // The timer may fire, or the parent be cancelled, before the id is stored. Cancel then saw
    // timer_id 0 and removed nothing, so the entry is removed here.
    std::unique_lock lock(st->mu);
    if (!st->done) {
      st->timer_id = id;
    } else {
      lock.unlock();
      internal::TimerQueue::Get().Remove(deadline, id);
    }
  }
  return {ctx, [weak] {
            if (auto s = weak.lock()) s->Cancel(Canceled(), Error());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<ContextNode>();
  const auto& pnode = ContextFactory::Node(parent);
  node->parent = pnode;
  // Shares the parent's state, so both are always done together.
  node->cancel = pnode->cancel;
  node->key = key;
  node->value = std::move(value);
  return ContextFactory::Make(std::move(node));
}

}  // namespace base
