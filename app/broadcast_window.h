#pragma once
// The broadcast window's behaviour, shared by the Win32 and the GTK window: the
// scanner and refresher tasks, start, stop, copying, the diagnostics upload and the
// refresh that puts the broadcaster's snapshot into the controls. A platform window
// supplies the controls (windowControlsPort) and a way to run `refresh` on its own
// thread (the wake function); the broadcaster is reached through windowBackend.
//
// Threads: every call on windowControlsPort and every public method except wake()
// run on the window's thread. Background tasks run on the runtime and talk to the
// window only through the fields under `mu` and the wake function.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/broadcast_view.h"
#include "common/context.h"
#include "common/error.h"

namespace tarno {

inline constexpr auto windowScanTimeout = std::chrono::seconds(8);
inline constexpr auto windowRefreshInterval = std::chrono::milliseconds(500);
inline constexpr auto windowUploadTimeout = std::chrono::seconds(20);
inline constexpr auto windowExitWait = std::chrono::seconds(6);

// The start parameters the window hands to the broadcaster.
struct windowStart {
  int screen = 0;
  int height = 0;
  int fps = 0;
  int bitrate = 0;
  bool systemAudio = false;
  bool mic = false;
  std::string node;  // empty for the cloud itself
  bool operator==(const windowStart&) const = default;
};

// What the window needs of the broadcaster.
class windowBackend {
 public:
  virtual ~windowBackend() = default;
  virtual boost::asio::awaitable<result<std::vector<monitorChoice>>> listMonitors(context ctx) = 0;
  virtual boost::asio::awaitable<result<std::vector<nodeChoice>>> listNodes(context ctx) = 0;
  // Returns once the broadcast is live or has failed (failures show in the status).
  virtual boost::asio::awaitable<result<>> start(windowStart s) = 0;
  // Cancels a start in progress; false when none runs.
  virtual bool cancelStart() = 0;
  virtual boost::asio::awaitable<void> stop() = 0;
  virtual windowSnapshot snapshot() = 0;
  // The accepted upload's identifier.
  virtual boost::asio::awaitable<result<std::string>> uploadDiagnostics(context ctx) = 0;
};

// The controls of a platform window.
class windowControlsPort {
 public:
  virtual ~windowControlsPort() = default;
  // Empties a combo box, fills it and selects the first item.
  virtual void setItems(windowControl combo, const std::vector<std::string>& items) = 0;
  // The selected index of a combo box, -1 for none.
  virtual int selected(windowControl combo) = 0;
  virtual bool checked(windowControl box) = 0;
  virtual void setText(windowControl c, const std::string& text) = 0;
  virtual void setEnabled(windowControl c, bool on) = 0;
  // The diagnostics button's face changes while an upload runs.
  virtual void setDiagBusy(bool busy) = 0;
  virtual bool copyText(const std::string& text) = 0;
};

class broadcastWindowModel : public std::enable_shared_from_this<broadcastWindowModel> {
 public:
  // appCtx: the application context (cancelled when the window closes). Background
  // tasks hold the model, so one abandoned at exit never outlives what it touches.
  static std::shared_ptr<broadcastWindowModel> create(context appCtx, std::shared_ptr<windowBackend> backend);

  // Where wake() posts the refresh; set before start().
  void setWakeFunction(std::function<void()> fn);
  // Starts the scanner and the refresher.
  void start();

  // The window's actions (window thread).
  void refresh(windowControlsPort& c);
  void begin(windowControlsPort& c);
  void end(windowControlsPort& c);
  void copyLink(windowControlsPort& c);
  void uploadDiagnostic(windowControlsPort& c);
  void copyDiagnosticID(windowControlsPort& c);
  // By command identifier (101 to 105); others are ignored.
  void command(int id, windowControlsPort& c);

  // Marks the window closed: background tasks stop waking it and storing results.
  void markClosed();
  // Marks the window closed, cancels the application context and waits (at most
  // windowExitWait) for the background tasks. Safe to call more than once.
  void close();
  bool closed() const;
  bool diagBusy() const;

  // Any thread: asks the window thread to refresh, unless closed.
  void wake();

  // The application context (its cancel closes everything).
  const context& appContext() const { return ctx_; }

 private:
  broadcastWindowModel(context appCtx, std::shared_ptr<windowBackend> backend);
  struct worker;
  void spawnWorker(boost::asio::awaitable<void> task);
  boost::asio::awaitable<void> scanner();
  boost::asio::awaitable<void> refresher();

  context ctx_;
  std::shared_ptr<windowBackend> backend_;
  std::function<void()> wakeFn_;

  mutable std::mutex mu_;
  bool closed_ = false;
  bool busy_ = false;
  bool scanned_ = false;
  bool diagBusy_ = false;
  std::string diagID_;
  std::string diagMessage_;
  std::optional<std::string> scanErr_;
  std::vector<monitorChoice> monitors_;
  std::vector<nodeChoice> nodes_;

  std::mutex workersMu_;
  std::condition_variable workersCv_;
  int workers_ = 0;
};

}  // namespace tarno
