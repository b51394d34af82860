/*
 * Carries out the window's actions by moving slow broadcaster calls into background coroutines. An
 * action sets its flag under mu_, refreshes the controls at once and spawns a worker; the worker
 * awaits the backend, stores the outcome under mu_ and wakes the window for another refresh. busy_
 * is shared by start and stop so that they exclude each other, while diagBusy_ guards uploads
 * separately. workersMu_ protects just the count of live workers that close() waits on. The wake
 * function has to be set before start(), and the model must be owned by a shared_ptr because
 * workers hold one.
 */
#include "app/broadcast_window.h"

#include "common/retry.h"
#include "common/runtime.h"

namespace tarno {

// Counts a background task from its spawn until its coroutine frame is gone, however
// it ends (finished, cancelled, never started because the window closed first, or
// abandoned at exit), so close() knows what it waits for. It travels as a parameter:
// parameters live in the frame from the call on, the body may never run.
struct broadcastWindowModel::worker {
  std::shared_ptr<broadcastWindowModel> m;
  explicit worker(std::shared_ptr<broadcastWindowModel> model) : m(std::move(model)) {
    std::lock_guard g(m->workersMu_);
    ++m->workers_;
  }
  // Moving empties o.m, so one increment is matched by one decrement however often the worker is
  // moved on its way into the frame.
  worker(worker&& o) noexcept : m(std::move(o.m)) {}
  worker(const worker&) = delete;
  ~worker() {
    // A moved-from worker no longer counts.
    if (!m) return;
    // The guard is released at the end of this body, before the member m is destroyed. If m is the
    // last owner, the model and its mutex go away unlocked.
    std::lock_guard g(m->workersMu_);
    --m->workers_;
    m->workersCv_.notify_all();
  }
};

broadcastWindowModel::broadcastWindowModel(context appCtx, std::shared_ptr<windowBackend> backend)
    : ctx_(std::move(appCtx)), backend_(std::move(backend)) {}

std::shared_ptr<broadcastWindowModel> broadcastWindowModel::create(context appCtx,
                                                                  std::shared_ptr<windowBackend> backend) {
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<broadcastWindowModel>(new broadcastWindowModel(std::move(appCtx), std::move(backend)));
}

void broadcastWindowModel::setWakeFunction(std::function<void()> fn) {
  std::lock_guard g(mu_);
  wakeFn_ = std::move(fn);
}

void broadcastWindowModel::start() {
  spawnWorker(scanner());
  spawnWorker(refresher());
}

void broadcastWindowModel::spawnWorker(boost::asio::awaitable<void> task) {
  // Captures nothing on purpose: the lambda object is gone when spawnWorker returns, while the
  // coroutine runs on. What it needs must come in as parameters.
  auto run = [](worker w, boost::asio::awaitable<void> t) -> boost::asio::awaitable<void> {
    (void)w;
    co_await std::move(t);
  };
  // The worker is counted here, before the task is handed over, so a close() that follows already
  // waits for it. It also keeps the model alive for scanner() and refresher(), which use a bare
  // this.
  spawn(ctx_, run(worker(shared_from_this()), std::move(task)));
}

void broadcastWindowModel::wake() {
  std::function<void()> fn;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    // Copied out and called without the lock, because mu_ is not recursive and a function that
    // refreshes straight away would lock it again.
    fn = wakeFn_;
  }
  if (fn) fn();
}

bool broadcastWindowModel::closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

bool broadcastWindowModel::diagBusy() const {
  std::lock_guard g(mu_);
  return diagBusy_;
}

boost::asio::awaitable<void> broadcastWindowModel::scanner() {
  // One context serves both listings, so windowScanTimeout bounds them together, not each.
  auto scanCtx = ctx_.withTimeout(windowScanTimeout);
  auto monitors = co_await backend_->listMonitors(scanCtx);
  auto nodes = co_await backend_->listNodes(scanCtx);
  {
    std::lock_guard g(mu_);
    if (closed_) co_return;
    if (monitors) {
      monitors_ = std::move(*monitors);
      scanErr_.reset();
    } else {
      // The empty list makes begin() refuse to start after a failed scan.
      monitors_.clear();
      scanErr_ = monitors.error().text();
    }
    // A node listing failure leaves only the cloud itself.
    nodes_ = nodes ? std::move(*nodes) : std::vector<nodeChoice>{};
    // Set under the same lock as the lists, so refresh() cannot see the flag without the data that
    // belongs to it.
    scanned_ = true;
  }
  wake();
}

boost::asio::awaitable<void> broadcastWindowModel::refresher() {
  // g++ 12 miscompiles a co_await in a loop condition: the wait is its own statement.
  context ctx = ctx_;
  for (;;) {
    bool ticked = co_await waitRetry(ctx, windowRefreshInterval);
    if (!ticked) co_return;
    // The broadcaster's snapshot is polled: a change that nothing else announces appears at the
    // next tick.
    wake();
  }
}

void broadcastWindowModel::refresh(windowControlsPort& c) {
  bool scanned;
  std::vector<monitorChoice> monitors;
  std::vector<nodeChoice> nodes;
  windowFlags f;
  {
    std::lock_guard g(mu_);
    scanned = scanned_;
    // Consumed here so that the boxes are filled once per scan. setItems selects the first item,
    // and repeating it at each tick would undo the user's choice.
    scanned_ = false;
    monitors = monitors_;
    nodes = nodes_;
    f.monitorCount = monitors_.size();
    f.scanError = scanErr_;
    f.busy = busy_;
    f.diagBusy = diagBusy_;
    f.diagMessage = diagMessage_;
    f.hasDiagID = !diagID_.empty();
  }
  if (scanned) {
    c.setItems(windowControl::screen, monitorItems(monitors));
    c.setItems(windowControl::node, nodeItems(nodes));
  }
  // Runs on the copies with mu_ released, so the backend and the controls are not called under the
  // lock.
  auto v = composeView(f, backend_->snapshot());
  c.setText(windowControl::status, v.status);
  c.setText(windowControl::metrics, v.metrics);
  c.setText(windowControl::link, v.link);
  c.setEnabled(windowControl::start, v.startEnabled);
  c.setEnabled(windowControl::stop, v.stopEnabled);
  c.setEnabled(windowControl::copy, v.copyEnabled);
  c.setDiagBusy(f.diagBusy);
  c.setEnabled(windowControl::diag, v.diagEnabled);
  c.setEnabled(windowControl::copyDiag, v.copyDiagEnabled);
  c.setText(windowControl::diagStatus, v.diagStatus);
  for (auto w : {windowControl::screen, windowControl::quality, windowControl::node, windowControl::audio,
                 windowControl::mic})
    c.setEnabled(w, v.choicesEnabled);
}

void broadcastWindowModel::begin(windowControlsPort& c) {
  {
    std::lock_guard g(mu_);
    if (busy_ || monitors_.empty()) return;
    // Claims the start before the controls are read; a second begin() or an end() from here on
    // finds it taken.
    busy_ = true;
  }
  int screenIndex = c.selected(windowControl::screen);
  int qualityIndex = c.selected(windowControl::quality);
  int nodeIndex = c.selected(windowControl::node);
  windowStart s;
  {
    std::lock_guard g(mu_);
    // Checked against the current list, since the lock was released meanwhile and the box may have
    // no selection, which is -1.
    if (screenIndex < 0 || static_cast<size_t>(screenIndex) >= monitors_.size()) {
      // Without this the early return would leave start and stop blocked.
      busy_ = false;
      return;
    }
    // Passes the monitor's own index, not its position: with indexes 0 and 2 in the list, the
    // second item yields 2.
    s.screen = monitors_[static_cast<size_t>(screenIndex)].index;
    // With no nodes the box still shows the cloud item at position 0. As 0 is not below a size of
    // 0, the node stays empty, which means the cloud.
    if (nodeIndex >= 0 && static_cast<size_t>(nodeIndex) < nodes_.size()) s.node = nodes_[static_cast<size_t>(nodeIndex)].id;
  }
  s.systemAudio = c.checked(windowControl::audio);
  s.mic = c.checked(windowControl::mic);
  const auto& p = qualityPresetAt(qualityIndex);
  s.height = p.height;
  s.fps = p.fps;
  s.bitrate = p.bitrate;
  refresh(c);
  spawnWorker([](std::shared_ptr<broadcastWindowModel> m, windowStart s) -> boost::asio::awaitable<void> {
    // The broadcaster shows its own errors through the status.
    (void)co_await m->backend_->start(std::move(s));
    {
      std::lock_guard g(m->mu_);
      // Cleared whatever start() returned, so a failed start can be tried again.
      m->busy_ = false;
    }
    m->wake();
  }(shared_from_this(), std::move(s)));
}

void broadcastWindowModel::end(windowControlsPort& c) {
  {
    std::lock_guard g(mu_);
    if (busy_) {
      // A start (or stop) runs: only a running start can be cut short.
      backend_->cancelStart();
      return;
    }
    busy_ = true;
  }
  refresh(c);
  spawnWorker([](std::shared_ptr<broadcastWindowModel> m) -> boost::asio::awaitable<void> {
    co_await m->backend_->stop();
    {
      std::lock_guard g(m->mu_);
      m->busy_ = false;
    }
    m->wake();
  }(shared_from_this()));
}

void broadcastWindowModel::copyLink(windowControlsPort& c) {
  auto url = backend_->snapshot().watchURL;
  // The address is read afresh from the snapshot, not from the control, and an empty one leaves
  // the clipboard alone.
  if (!url.empty()) c.copyText(url);
}

void broadcastWindowModel::uploadDiagnostic(windowControlsPort& c) {
  {
    std::lock_guard g(mu_);
    if (closed_ || diagBusy_) return;
    diagBusy_ = true;
    // Drops the previous identifier at once, so it cannot be copied as if it belonged to the new
    // upload.
    diagID_.clear();
    diagMessage_ = windowDiagBusyText;
  }
  refresh(c);
  spawnWorker([](std::shared_ptr<broadcastWindowModel> m) -> boost::asio::awaitable<void> {
    // The timeout context derives from ctx_, so closing the window also cancels the upload.
    auto r = co_await m->backend_->uploadDiagnostics(m->ctx_.withTimeout(windowUploadTimeout));
    auto out = diagnosticUploadOutcome(r);
    {
      std::lock_guard g(m->mu_);
      if (m->closed_) co_return;
      m->diagBusy_ = false;
      m->diagID_ = std::move(out.id);
      m->diagMessage_ = std::move(out.message);
    }
    m->wake();
  }(shared_from_this()));
}

void broadcastWindowModel::copyDiagnosticID(windowControlsPort& c) {
  std::string id;
  {
    std::lock_guard g(mu_);
    if (diagBusy_ || !validDiagnosticID(diagID_)) return;
    id = diagID_;
  }
  // Works on a copy with the lock released, because the clipboard belongs to the platform window.
  bool ok = c.copyText(id);
  {
    std::lock_guard g(mu_);
    diagMessage_ = diagnosticCopiedMessage(id, ok);
  }
  refresh(c);
}

void broadcastWindowModel::command(int id, windowControlsPort& c) {
  // The numbers are the button ids of windowControlTable and have to change together with it.
  switch (id) {
    case 101: begin(c); break;
    case 102: end(c); break;
    case 103: copyLink(c); break;
    case 104: uploadDiagnostic(c); break;
    case 105: copyDiagnosticID(c); break;
    default: break;
  }
}

void broadcastWindowModel::markClosed() {
  std::lock_guard g(mu_);
  closed_ = true;
}

void broadcastWindowModel::close() {
  markClosed();
  // Comes after markClosed(), so tasks that end through the cancellation no longer wake the
  // window.
  ctx_.cancel();
  std::unique_lock g(workersMu_);
  // A task still running after this is abandoned: it holds the model, not the window,
  // and its wake is refused once closed.
  workersCv_.wait_for(g, windowExitWait, [this] { return workers_ == 0; });
}

}  // namespace tarno
