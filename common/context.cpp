#include "common/context.h"

#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "common/sync.h"

namespace tarno {

struct context::state : detail::waitState {
  std::shared_ptr<state> parent;  // keeps the chain alive while a child lives
  bool ended = false;
  error why;
  std::optional<clock::time_point> deadline;
  std::vector<std::weak_ptr<state>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextCallback = 0;

  static void end(const std::shared_ptr<state>& s, const error& why);
};

namespace {

// One thread ends contexts whose deadline passed; it is independent of the
// runtime's threads so that deadlines work in every program and test.
class deadlineService {
 public:
  static deadlineService& get() {
    static auto* d = new deadlineService();  // lives for the whole process
    return *d;
  }
  void add(context::clock::time_point at, std::weak_ptr<context::state> s) {
    {
      std::lock_guard g(mu_);
      pending_.emplace(at, std::move(s));
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = pending_.begin();
      if (context::clock::now() < first->first) {
        cv_.wait_until(lk, first->first);
        continue;
      }
      auto w = std::move(first->second);
      pending_.erase(first);
      lk.unlock();
      if (auto s = w.lock()) context::state::end(s, deadlineExceededError());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<context::clock::time_point, std::weak_ptr<context::state>> pending_;
  bool started_ = false;
};

}  // namespace

void context::state::end(const std::shared_ptr<state>& s, const error& why) {
  std::vector<std::weak_ptr<state>> kids;
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard g(s->mu);
    if (s->ended) return;
    s->ended = true;
    s->why = why;
    kids.swap(s->children);
    cbs.swap(s->callbacks);
  }
  // Children end first, so that whoever sees this context done also sees them done.
  for (auto& k : kids) {
    if (auto c = k.lock()) end(c, why);
  }
  s->wakeAll();
  for (auto& [id, fn] : cbs) fn();
}

context::context() : s_(std::make_shared<state>()) {}

context context::child() const {
  auto c = std::make_shared<state>();
  c->parent = s_;
  std::optional<error> ended;
  {
    std::lock_guard g(s_->mu);
    c->deadline = s_->deadline;
    if (s_->ended) {
      ended = s_->why;
    } else {
      std::erase_if(s_->children, [](const std::weak_ptr<state>& w) { return w.expired(); });
      s_->children.push_back(c);
    }
  }
  if (ended) state::end(c, *ended);
  return context(c);
}

context context::withDeadline(clock::time_point at) const {
  context c = child();
  bool arm = false;
  {
    std::lock_guard g(c.s_->mu);
    if (!c.s_->ended && (!c.s_->deadline || at < *c.s_->deadline)) {
      c.s_->deadline = at;
      arm = true;
    }
  }
  if (arm) {
    if (at <= clock::now()) state::end(c.s_, deadlineExceededError());
    else deadlineService::get().add(at, c.s_);
  }
  return c;
}

void context::cancel() const { state::end(s_, canceledError()); }
void context::end(const error& why) const { state::end(s_, why); }

bool context::isDone() const {
  std::lock_guard g(s_->mu);
  return s_->ended;
}

std::optional<error> context::err() const {
  std::lock_guard g(s_->mu);
  if (!s_->ended) return std::nullopt;
  return s_->why;
}

std::optional<context::clock::time_point> context::deadline() const {
  std::lock_guard g(s_->mu);
  return s_->deadline;
}

boost::asio::awaitable<void> context::done() const {
  auto s = s_;
  co_await detail::waitUntil(std::static_pointer_cast<detail::waitState>(s), [&] { return s->ended; });
}

context::registration context::onDone(std::function<void()> fn) const {
  registration r;
  {
    std::lock_guard g(s_->mu);
    if (!s_->ended) {
      r.id_ = ++s_->nextCallback;
      s_->callbacks.emplace(r.id_, std::move(fn));
      r.st_ = s_;
      return r;
    }
  }
  fn();
  return r;
}

context::registration& context::registration::operator=(registration&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

context::registration::~registration() { release(); }

void context::registration::release() {
  if (id_ == 0) return;
  if (auto p = st_.lock()) {
    auto s = std::static_pointer_cast<context::state>(p);
    std::lock_guard g(s->mu);
    s->callbacks.erase(id_);
  }
  id_ = 0;
  st_.reset();
}

}  // namespace tarno
