// The capture worker as a Windows child process: anonymous pipes for its standard
// input and output, no console window, and a kill-on-close job object that only
// the broadcaster holds.

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "capture/broadcast_process.h"

namespace tarno {

namespace {

// Two passes: the first call with no buffer returns the length, the second fills a string of that
// size. The source length is passed explicitly, so n counts no terminating zero. An empty input
// returns early because the API rejects a length of 0, and a failed conversion gives an empty
// string.
std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The reverse of utf8(), with the same two passes. It turns the UTF-8 arguments into the UTF-16
// that CreateProcessW takes.
std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// "<step>: <the system's text for code>".
error systemError(const char* step, DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence the
  // cast of a pointer to a pointer and the LocalFree below. IGNORE_INSERTS leaves placeholders
  // such as %1 alone, since no values are passed for them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) LocalFree(text);
  // System messages end in a line break, which would split the one-line error text.
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.pop_back();
  }
  std::string out = step;
  out += ": ";
  // A code without a system text still stays identifiable, as "error <number>".
  out += message.empty() ? "error " + std::to_string(code) : utf8(message);
  return error(std::move(out));
}

// One argument quoted the way the C runtime splits a command line back into argv.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument needs quotes too, or it would vanish from argv. Backslashes alone need none:
  // C:\a\b is appended unchanged.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Length of the current run of backslashes. They are held back because their escaping depends on
  // the character that follows the run.
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      backslashes++;
      continue;
    }
    if (c == L'"') {
      // Before a quote each backslash is doubled and one more escapes the quote itself: one
      // backslash and a quote become three backslashes and a quote.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Sole owner of a Windows handle, closed on destruction. Null is the one empty state: the
// constructor maps INVALID_HANDLE_VALUE, which CreateFileW returns on failure, to null, so a
// single bool test fits every source. Moving empties the source, which keeps a handle from being
// closed twice.
struct handle {
  HANDLE h = nullptr;
  handle() = default;
  explicit handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  handle(handle&& o) noexcept : h(o.h) { o.h = nullptr; }
  handle& operator=(handle&& o) noexcept {
    if (this != &o) {
      reset();
      h = o.h;
      o.h = nullptr;
    }
    return *this;
  }
  ~handle() { reset(); }
  void reset() {
    if (h != nullptr) CloseHandle(h);
    h = nullptr;
  }
  explicit operator bool() const { return h != nullptr; }
};

// Holds the process handle and our two pipe ends. Destroying the object only closes these handles;
// it neither ends the worker nor waits for it. The open process handle also keeps the id from
// being reused by the system.
class windowsCaptureProcess final : public captureProcess {
 public:
  windowsCaptureProcess(handle process, DWORD id, handle input, handle output)
      : process_(std::move(process)), id_(id), input_(std::move(input)), output_(std::move(output)) {}
  ~windowsCaptureProcess() override = default;

  uint32_t id() const override { return id_; }

  result<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so a larger buffer is capped at 1 MiB per call instead of
    // having its size cut off by the cast. Callers must expect short reads anyway.
    DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), size_t{1} << 20));
    if (!ReadFile(output_.h, buf.data(), want, &got, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE) return size_t{0};  // the worker closed its output
      return std::unexpected(systemError("ReadFile", code));
    }
    return static_cast<size_t>(got);
  }

  result<> write(std::span<const uint8_t> data) override {
    if (!input_) return fail("io: read/write on closed pipe", errc::closed);
    // Sends the data in pieces of at most 1 MiB and advances by what was really written: 2.5 MiB
    // takes at least three calls. After an error, part of the data may already have reached the
    // worker.
    while (!data.empty()) {
      DWORD put = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), size_t{1} << 20));
      if (!WriteFile(input_.h, data.data(), chunk, &put, nullptr)) {
        return std::unexpected(systemError("WriteFile", GetLastError()));
      }
      data = data.subspan(put);
    }
    return {};
  }

  void closeInput() override { input_.reset(); }

  // The 1 becomes the exit status that wait() reports. Termination is only started here, so call
  // wait() to know that the worker is gone.
  void kill() override { TerminateProcess(process_.h, 1); }

  result<int> wait() override {
    if (WaitForSingleObject(process_.h, INFINITE) != WAIT_OBJECT_0) {
      return std::unexpected(systemError("WaitForSingleObject", GetLastError()));
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.h, &code)) return std::unexpected(systemError("GetExitCodeProcess", GetLastError()));
    // Windows exit codes are unsigned, so those of crashes come out negative: 0xC0000005 becomes
    // -1073741819.
    return static_cast<int>(code);
  }

 private:
  handle process_;
  DWORD id_;
  handle input_;   // our end of the worker's standard input
  handle output_;  // our end of the worker's standard output
};

}  // namespace

result<std::unique_ptr<captureProcess>> startCaptureProcess(const std::filesystem::path& path,
                                                            std::span<const std::string> args) {
  // TRUE makes handles created with this inheritable, which the child's ends must be to appear in
  // the handle list below.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 0)) return std::unexpected(systemError("CreatePipe", GetLastError()));
  // Both ends get an owner at once, so each later early return closes them. It also frees r and w
  // for the second pipe.
  handle childInput(r), ourInput(w);
  if (!CreatePipe(&r, &w, &inherit, 0)) return std::unexpected(systemError("CreatePipe", GetLastError()));
  handle ourOutput(r), childOutput(w);
  // Our ends stay in this process only.
  SetHandleInformation(ourInput.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(ourOutput.h, HANDLE_FLAG_INHERIT, 0);
  handle nul(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul) return std::unexpected(systemError("CreateFile NUL", GetLastError()));

  // The child inherits exactly its three standard handles, not whatever else this
  // process happens to hold open (another worker's pipes would never see their end).
  HANDLE inherited[3] = {childInput.h, childOutput.h, nul.h};
  // The first call is expected to fail; it only reports how many bytes a list with one attribute
  // needs.
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<uint8_t> attrBuf(attrSize);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return std::unexpected(systemError("InitializeProcThreadAttributeList", GetLastError()));
  }
  // Declared after attrBuf, so it is destroyed first and the list is deleted while its memory
  // still exists.
  struct attrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~attrGuard() { DeleteProcThreadAttributeList(a); }
  } guard{attrs};
  // The list keeps a pointer to `inherited` rather than a copy, so the array must live until
  // CreateProcessW has run.
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr)) {
    return std::unexpected(systemError("UpdateProcThreadAttribute", GetLastError()));
  }

  STARTUPINFOEXW si{};
  // The size of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT; with the plain size
  // the attribute list would not be accepted.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childInput.h;
  si.StartupInfo.hStdOutput = childOutput.h;
  si.StartupInfo.hStdError = nul.h;
  si.lpAttributeList = attrs;

  std::wstring program = path.wstring();
  // The program's path goes first, as argv[0], and each argument follows after a space.
  std::wstring line;
  appendQuoted(line, program);
  for (const auto& a : args) {
    line += L' ';
    appendQuoted(line, wide(a));
  }
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the mutable line.data(). Handle
  // inheritance must be TRUE for the handle list to work; the list then narrows it to the three
  // handles.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi)) {
    return std::unexpected(systemError("CreateProcess", GetLastError()));
  }
  // The main thread's handle is not needed; the process handle passes to the returned object.
  CloseHandle(pi.hThread);
  // Only the child holds its ends now: its exit closes the output pipe.
  childInput.reset();
  childOutput.reset();
  return std::make_unique<windowsCaptureProcess>(handle(pi.hProcess), pi.dwProcessId, std::move(ourInput),
                                                 std::move(ourOutput));
}

result<std::function<void()>> ownCaptureProcess(uint32_t processID) {
  // Created without security attributes, so the handle is not inheritable and no child can keep
  // the job open.
  handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(systemError("CreateJobObject", GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return std::unexpected(systemError("SetInformationJobObject", GetLastError()));
  }
  // These two rights are the ones that assigning a process to a job requires.
  handle process(OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, processID));
  if (!process) return std::unexpected(systemError("OpenProcess", GetLastError()));
  if (!AssignProcessToJobObject(job.h, process.h)) {
    return std::unexpected(systemError("AssignProcessToJobObject", GetLastError()));
  }
  process.reset();
  // The broadcaster holds the only handle to the job: when it ends, the system
  // closes the handle and ends the worker with it.
  auto held = std::make_shared<handle>(std::move(job));
  // std::function needs a copyable target, so the move-only handle sits behind a shared pointer.
  // Closing the job ends a worker still inside it, so release only after wait(). Destroying the
  // last copy of the function closes it as well.
  return std::function<void()>([held] { held->reset(); });
}

}  // namespace tarno
