// Audio capture on Windows: WASAPI in shared mode, the loopback of the default
// playback device for system sound and the default recording device for the
// microphone, in whatever format the device mixes in.

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <wrl/client.h>

#include "worker/backends_windows.h"
#include "worker/windows_util.h"

namespace tarno::worker {

using Microsoft::WRL::ComPtr;

namespace {

constexpr REFERENCE_TIME bufferDuration100ns = 100'000;  // 10 ms
constexpr WORD minExtensibleBytes = 22;                  // WAVEFORMATEXTENSIBLE's extra part
// The extensible format's sample subtypes (the KSDATAFORMAT_SUBTYPE_* values), kept
// here so that no extra import library is needed for two GUIDs.
constexpr GUID subtypePCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr GUID subtypeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

class wasapiSource final : public audioSource {
 public:
  ~wasapiSource() override {
    if (started_) client_->Stop();
    capture_.Reset();
    client_.Reset();
    if (mix_ != nullptr) CoTaskMemFree(mix_);
  }

  result<> open(IMMDeviceEnumerator* devices, audioEndpoint which) {
    bool loopback = which == audioEndpoint::systemSound;
    ComPtr<IMMDevice> device;
    HRESULT hr = devices->GetDefaultAudioEndpoint(loopback ? eRender : eCapture, eConsole, device.GetAddressOf());
    if (FAILED(hr)) return hresultError(loopback ? "未找到系统音频设备" : "未找到麦克风", hr);
    hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                          reinterpret_cast<void**>(client_.GetAddressOf()));
    if (FAILED(hr)) return hresultError("音频设备启动失败", hr);
    hr = client_->GetMixFormat(&mix_);
    if (FAILED(hr)) return hresultError("音频格式读取失败", hr);
    auto f = classifyMixFormat(mix_);
    if (!f) return fail("不支持当前音频设备格式");
    if (auto ok = checkAudioFormat(*f); !ok) return std::unexpected(ok.error());
    format_ = *f;
    hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0,
                             bufferDuration100ns, 0, mix_, nullptr);
    if (FAILED(hr)) return hresultError("音频采集初始化失败", hr);
    hr = client_->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(capture_.GetAddressOf()));
    if (FAILED(hr)) return hresultError("音频采集服务失败", hr);
    hr = client_->Start();
    if (FAILED(hr)) return hresultError("音频采集启动失败", hr);
    started_ = true;
    return {};
  }

  const audioFormat& format() const override { return format_; }

  result<> pull(const std::function<void(const audioPacket&)>& fn) override {
    for (;;) {
      UINT32 next = 0;
      HRESULT hr = capture_->GetNextPacketSize(&next);
      if (FAILED(hr)) return hresultError("音频包读取失败", hr);
      if (next == 0) return {};
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
      if (FAILED(hr)) return hresultError("音频帧读取失败", hr);
      audioPacket p;
      p.data = data;
      p.frames = frames;
      p.silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
      p.discontinuity = (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0;
      fn(p);
      hr = capture_->ReleaseBuffer(frames);
      if (FAILED(hr)) return hresultError("音频帧释放失败", hr);
    }
  }

 private:
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioCaptureClient> capture_;
  WAVEFORMATEX* mix_ = nullptr;
  audioFormat format_;
  bool started_ = false;
};

class wasapiDevices final : public audioDevices {
 public:
  ~wasapiDevices() override {
    enumerator_.Reset();
    if (comInitialized_) CoUninitialize();
  }

  result<> start() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return hresultError("音频线程初始化失败", hr);
    comInitialized_ = true;
    hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                          reinterpret_cast<void**>(enumerator_.GetAddressOf()));
    if (FAILED(hr)) return hresultError("音频枚举失败", hr);
    return {};
  }

  result<std::unique_ptr<audioSource>> open(audioEndpoint which) override {
    auto source = std::make_unique<wasapiSource>();
    auto ok = source->open(enumerator_.Get(), which);
    if (!ok) return std::unexpected(ok.error());
    return source;
  }

 private:
  bool comInitialized_ = false;
  ComPtr<IMMDeviceEnumerator> enumerator_;
};

}  // namespace

std::optional<audioFormat> classifyMixFormat(const WAVEFORMATEX* wf) {
  audioFormat f;
  if (wf->wFormatTag == WAVE_FORMAT_PCM) {
    f.isFloat = false;
  } else if (wf->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    f.isFloat = true;
  } else if (wf->wFormatTag == WAVE_FORMAT_EXTENSIBLE && wf->cbSize >= minExtensibleBytes) {
    auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wf);
    if (IsEqualGUID(ext->SubFormat, subtypePCM)) {
      f.isFloat = false;
    } else if (IsEqualGUID(ext->SubFormat, subtypeFloat)) {
      f.isFloat = true;
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  f.channels = wf->nChannels;
  f.sampleRate = static_cast<int>(wf->nSamplesPerSec);
  f.blockAlign = wf->nBlockAlign;
  f.bitsPerSample = wf->wBitsPerSample;
  return f;
}

result<std::unique_ptr<audioDevices>> openWasapiDevices() {
  auto devices = std::make_unique<wasapiDevices>();
  auto ok = devices->start();
  if (!ok) return std::unexpected(ok.error());
  return devices;
}

}  // namespace tarno::worker
