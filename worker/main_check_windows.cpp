// tarno-windows-check: exercises Windows-only units that can run without a GPU
// (under Wine in the tests): the composition shader through the system's HLSL
// compiler, and the worker's child process with its pipes and job object.
//
//   tarno-windows-check shader     compile both stages of the composition shader
//   tarno-windows-check process    start a child with pipes, check echo, arguments, exit status
//   tarno-windows-check job        a child tied by ownCaptureProcess ends when the job is released
// Exit status 0 when the check passed; failures are described on standard error.

#include <windows.h>
#include <d3dcompiler.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/broadcast_process.h"
#include "worker/compose_shader.h"

namespace {

int failWith(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

int checkShader() {
  struct stage {
    const char* entry;
    const char* target;
  };
  for (stage s : {stage{"vs", "vs_4_0"}, stage{"ps", "ps_4_0"}}) {
    ID3DBlob* code = nullptr;
    ID3DBlob* messages = nullptr;
    HRESULT hr = D3DCompile(tarno::worker::composeShaderSource, sizeof tarno::worker::composeShaderSource - 1, nullptr,
                            nullptr, nullptr, s.entry, s.target, D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &messages);
    std::string text;
    if (messages != nullptr) {
      text.assign(static_cast<const char*>(messages->GetBufferPointer()), messages->GetBufferSize());
      messages->Release();
    }
    if (FAILED(hr) || code == nullptr || code->GetBufferSize() == 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(hr));
      return failWith(std::string("shader ") + s.entry + " failed: " + buf + " " + text);
    }
    code->Release();
  }
  std::printf("shader ok\n");
  return 0;
}

std::filesystem::path selfPath() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return std::filesystem::path(std::wstring(buf, n));
}

// Child mode "echo": writes its arguments (one per line), then copies standard
// input to standard output, and exits with status 7.
int childEcho(int argc, char** argv) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD n = 0;
  for (int i = 2; i < argc; i++) {
    std::string line = std::string(argv[i]) + "\n";
    WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  }
  char buf[256];
  while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
    DWORD w = 0;
    WriteFile(out, buf, n, &w, nullptr);
  }
  return 7;
}

int checkProcess() {
  std::vector<std::string> args = {"child-echo", "two words", "quote\"inside", "trailing\\", ""};
  auto p = tarno::startCaptureProcess(selfPath(), args);
  if (!p) return failWith("start: " + p.error().text());
  std::string input = "rate 1000000\nidr\n";
  if (auto w = (*p)->write(std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size())); !w) {
    return failWith("write: " + w.error().text());
  }
  (*p)->closeInput();
  std::string got;
  uint8_t buf[256];
  for (;;) {
    auto n = (*p)->read(buf);
    if (!n) return failWith("read: " + n.error().text());
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  std::string want = "two words\nquote\"inside\ntrailing\\\n\n" + input;
  if (got != want) return failWith("child output differs: [" + got + "]");
  auto status = (*p)->wait();
  if (!status) return failWith("wait: " + status.error().text());
  if (*status != 7) return failWith("exit status " + std::to_string(*status));
  std::printf("process ok\n");
  return 0;
}

int checkJob() {
  std::vector<std::string> args = {"child-sleep"};
  auto p = tarno::startCaptureProcess(selfPath(), args);
  if (!p) return failWith("start: " + p.error().text());
  auto release = tarno::ownCaptureProcess((*p)->id());
  if (!release) {
    (*p)->kill();
    return failWith("ownCaptureProcess: " + release.error().text());
  }
  auto started = std::chrono::steady_clock::now();
  (*release)();  // the only job handle: the child must end with it
  auto status = (*p)->wait();
  auto took = std::chrono::steady_clock::now() - started;
  if (!status) return failWith("wait: " + status.error().text());
  if (took > std::chrono::seconds(20)) return failWith("the child outlived its job");
  std::printf("job ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "shader") return checkShader();
  if (mode == "process") return checkProcess();
  if (mode == "job") return checkJob();
  if (mode == "child-echo") return childEcho(argc, argv);
  if (mode == "child-sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  return failWith("usage: tarno-windows-check shader|process|job");
}
