// H.264 with NVIDIA's hardware encoder through the NVENC API 12.0 of the driver
// library, loaded at run time from the system directory.
//
// The API's parameter blocks are declared here ourselves, limited to the members
// this encoder sets or reads; everything else is opaque reserved space of the
// size the driver expects. Every block is zero-filled and carries its 12.0
// version word; static_asserts pin the layout of each member we touch.

#include <windows.h>
#include <d3d11.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "worker/backends_windows.h"
#include "worker/state.h"
#include "worker/windows_util.h"

namespace tarno::worker {

namespace nvenc {

using status = int32_t;  // 0 is success
constexpr status success = 0;

constexpr uint32_t apiMajor = 12, apiMinor = 0;
constexpr uint32_t apiVersion = apiMajor | (apiMinor << 24);
// NvEncodeAPIGetMaxSupportedVersion reports major × 16 + minor.
constexpr uint32_t requiredMaxVersion = apiMajor << 4 | apiMinor;  // 192
constexpr uint32_t structVersion(uint32_t v) { return apiVersion | (v << 16) | (0x7u << 28); }
constexpr uint32_t extendedStructVersion(uint32_t v) { return structVersion(v) | (1u << 31); }

constexpr uint32_t functionListVersion = structVersion(2);
constexpr uint32_t openSessionVersion = structVersion(1);
constexpr uint32_t presetConfigVersion = extendedStructVersion(4);
constexpr uint32_t configVersion = extendedStructVersion(8);
constexpr uint32_t rcParamsVersion = structVersion(1);
constexpr uint32_t initializeVersion = extendedStructVersion(5);
constexpr uint32_t reconfigureVersion = extendedStructVersion(1);
constexpr uint32_t registerResourceVersion = structVersion(4);
constexpr uint32_t createBitstreamVersion = structVersion(1);
constexpr uint32_t mapInputVersion = structVersion(4);
constexpr uint32_t picParamsVersion = extendedStructVersion(6);
constexpr uint32_t lockBitstreamVersion = structVersion(2);

// {6BC82762-4E63-4CA4-AA85-1E50F321F6BF}
constexpr GUID codecH264 = {0x6bc82762, 0x4e63, 0x4ca4, {0xaa, 0x85, 0x1e, 0x50, 0xf3, 0x21, 0xf6, 0xbf}};
// {F581CFB8-88D6-4381-93F0-DF13F9C27DAB}
constexpr GUID presetP2 = {0xf581cfb8, 0x88d6, 0x4381, {0x93, 0xf0, 0xdf, 0x13, 0xf9, 0xc2, 0x7d, 0xab}};
// {0727BCAA-78C4-4C83-8C2F-EF3DFF267C6A}
constexpr GUID profileBaseline = {0x0727bcaa, 0x78c4, 0x4c83, {0x8c, 0x2f, 0xef, 0x3d, 0xff, 0x26, 0x7c, 0x6a}};

constexpr uint32_t tuningUltraLowLatency = 3;
constexpr uint32_t deviceTypeDirectX = 0;
constexpr uint32_t resourceTypeDirectX = 0;
constexpr uint32_t bufferFormatARGB = 0x01000000;  // B, G, R, A bytes: DXGI_FORMAT_B8G8R8A8_UNORM
constexpr uint32_t usageInputImage = 0;
constexpr uint32_t rcModeCBR = 2;
constexpr uint32_t frameFieldModeFrame = 1;
constexpr uint32_t mvPrecisionQuarterPel = 3;
constexpr uint32_t entropyCAVLC = 2;
constexpr uint32_t multiPassDisabled = 0;
constexpr uint32_t picStructFrame = 1;
constexpr uint32_t picTypeIDR = 3;
// Picture flags for a requested key frame: IDR, with the parameter sets written.
constexpr uint32_t picFlagForceIDR = 0x2;
constexpr uint32_t picFlagOutputSPSPPS = 0x4;
constexpr uint32_t keyFramePicFlags = picFlagForceIDR | picFlagOutputSPSPPS;  // 6

// Bits of the rate-control flag word.
constexpr uint32_t rcEnableAQ = 1u << 3;
constexpr uint32_t rcEnableLookahead = 1u << 5;
constexpr uint32_t rcEnableTemporalAQ = 1u << 8;
constexpr uint32_t rcZeroReorderDelay = 1u << 9;
// Bits of the H.264 flag word.
constexpr uint32_t h264OutputAUD = 1u << 6;
constexpr uint32_t h264RepeatSPSPPS = 1u << 12;

// Video usability information of the H.264 configuration.
struct h264VUI {
  uint32_t overscanInfoPresent;
  uint32_t overscanInfo;
  uint32_t videoSignalTypePresent;
  uint32_t videoFormat;
  uint32_t videoFullRange;
  uint32_t colourDescriptionPresent;
  uint32_t colourPrimaries;
  uint32_t transferCharacteristics;
  uint32_t colourMatrix;
  uint8_t rest[112 - 36];
};
static_assert(sizeof(h264VUI) == 112);

struct h264Config {
  uint32_t flags;
  uint32_t level;
  uint32_t idrPeriod;
  uint8_t gap0[44 - 12];
  uint32_t entropyCodingMode;
  uint8_t gap1[60 - 48];
  uint32_t maxNumRefFrames;
  uint8_t gap2[72 - 64];
  h264VUI vui;
  uint8_t rest[1792 - 184];
};
static_assert(offsetof(h264Config, entropyCodingMode) == 44);
static_assert(offsetof(h264Config, maxNumRefFrames) == 60);
static_assert(offsetof(h264Config, vui) == 72);
static_assert(sizeof(h264Config) == 1792);

struct rcParams {
  uint32_t version;
  uint32_t rateControlMode;
  uint32_t constQP[3];
  uint32_t averageBitRate;
  uint32_t maxBitRate;
  uint32_t vbvBufferSize;
  uint32_t vbvInitialDelay;
  uint32_t flags;
  uint8_t gap0[90 - 40];
  uint16_t lookaheadDepth;
  uint8_t gap1[100 - 92];
  uint32_t multiPass;
  uint8_t rest[128 - 104];
};
static_assert(offsetof(rcParams, averageBitRate) == 20);
static_assert(offsetof(rcParams, flags) == 36);
static_assert(offsetof(rcParams, lookaheadDepth) == 90);
static_assert(offsetof(rcParams, multiPass) == 100);
static_assert(sizeof(rcParams) == 128);

struct config {
  uint32_t version;
  GUID profileGUID;
  uint32_t gopLength;
  int32_t frameIntervalP;
  uint32_t monoChromeEncoding;
  uint32_t frameFieldMode;
  uint32_t mvPrecision;
  rcParams rc;
  alignas(8) h264Config h264;  // first member of the codec union
  uint8_t rest[3584 - 168 - 1792];
};
static_assert(offsetof(config, gopLength) == 20);
static_assert(offsetof(config, rc) == 40);
static_assert(offsetof(config, h264) == 168);
static_assert(sizeof(config) == 3584);

struct presetConfig {
  uint32_t version;
  alignas(8) config preset;
  uint8_t rest[5128 - 8 - 3584];
};
static_assert(offsetof(presetConfig, preset) == 8);
static_assert(sizeof(presetConfig) == 5128);

struct initializeParams {
  uint32_t version;
  GUID encodeGUID;
  GUID presetGUID;
  uint32_t encodeWidth;
  uint32_t encodeHeight;
  uint32_t darWidth;
  uint32_t darHeight;
  uint32_t frameRateNum;
  uint32_t frameRateDen;
  uint32_t enableEncodeAsync;
  uint32_t enablePTD;
  uint32_t flags;
  uint32_t privDataSize;
  void* privData;
  config* encodeConfig;
  uint32_t maxEncodeWidth;
  uint32_t maxEncodeHeight;
  uint8_t meHintCounts[32];
  uint32_t tuningInfo;
  uint32_t bufferFormat;
  uint8_t rest[1808 - 144];
};
static_assert(offsetof(initializeParams, frameRateNum) == 52);
static_assert(offsetof(initializeParams, enablePTD) == 64);
static_assert(offsetof(initializeParams, encodeConfig) == 88);
static_assert(offsetof(initializeParams, maxEncodeWidth) == 96);
static_assert(offsetof(initializeParams, tuningInfo) == 136);
static_assert(sizeof(initializeParams) == 1808);

struct reconfigureParams {
  uint32_t version;
  alignas(8) initializeParams reInit;
  uint32_t flags;  // resetEncoder (bit 0), forceIDR (bit 1): both left clear
  uint8_t rest[4];
};
static_assert(offsetof(reconfigureParams, reInit) == 8);
static_assert(offsetof(reconfigureParams, flags) == 1816);
static_assert(sizeof(reconfigureParams) == 1824);

struct openSessionParams {
  uint32_t version;
  uint32_t deviceType;
  void* device;
  void* reserved;
  uint32_t apiVersion;
  uint8_t rest[1552 - 28];
};
static_assert(offsetof(openSessionParams, apiVersion) == 24);
static_assert(sizeof(openSessionParams) == 1552);

struct registerResource {
  uint32_t version;
  uint32_t resourceType;
  uint32_t width;
  uint32_t height;
  uint32_t pitch;
  uint32_t subResourceIndex;
  void* resourceToRegister;
  void* registeredResource;
  uint32_t bufferFormat;
  uint32_t bufferUsage;
  uint8_t rest[1536 - 48];
};
static_assert(offsetof(registerResource, resourceToRegister) == 24);
static_assert(offsetof(registerResource, bufferUsage) == 44);
static_assert(sizeof(registerResource) == 1536);

struct createBitstreamBuffer {
  uint32_t version;
  uint32_t size;
  uint32_t memoryHeap;
  uint32_t reserved;
  void* bitstreamBuffer;
  uint8_t rest[776 - 24];
};
static_assert(offsetof(createBitstreamBuffer, bitstreamBuffer) == 16);
static_assert(sizeof(createBitstreamBuffer) == 776);

struct mapInputResource {
  uint32_t version;
  uint32_t subResourceIndex;
  void* inputResource;
  void* registeredResource;
  void* mappedResource;
  uint32_t mappedBufferFmt;
  uint8_t rest[1544 - 36];
};
static_assert(offsetof(mapInputResource, mappedBufferFmt) == 32);
static_assert(sizeof(mapInputResource) == 1544);

struct picParams {
  uint32_t version;
  uint32_t inputWidth;
  uint32_t inputHeight;
  uint32_t inputPitch;
  uint32_t encodePicFlags;
  uint32_t frameIdx;
  uint64_t inputTimeStamp;
  uint64_t inputDuration;
  void* inputBuffer;
  void* outputBitstream;
  void* completionEvent;
  uint32_t bufferFmt;
  uint32_t pictureStruct;
  uint32_t pictureType;
  // Codec-specific picture parameters and reserved space, all zero. Sized above
  // the driver's block so that nothing it reads lies outside this one.
  uint8_t rest[4096 - 76];
};
static_assert(offsetof(picParams, inputTimeStamp) == 24);
static_assert(offsetof(picParams, inputBuffer) == 40);
static_assert(offsetof(picParams, pictureType) == 72);

struct lockBitstream {
  uint32_t version;
  uint32_t flags;  // doNotWait clear: wait for the output
  void* outputBitstream;
  uint32_t* sliceOffsets;
  uint32_t frameIdx;
  uint32_t hwEncodeStatus;
  uint32_t numSlices;
  uint32_t bitstreamSizeInBytes;
  uint64_t outputTimeStamp;
  uint64_t outputDuration;
  void* bitstreamBufferPtr;
  uint32_t pictureType;
  uint32_t pictureStruct;
  uint8_t rest[1544 - 72];
};
static_assert(offsetof(lockBitstream, bitstreamSizeInBytes) == 36);
static_assert(offsetof(lockBitstream, outputTimeStamp) == 40);
static_assert(offsetof(lockBitstream, bitstreamBufferPtr) == 56);
static_assert(offsetof(lockBitstream, pictureType) == 64);
static_assert(sizeof(lockBitstream) == 1544);

using fnOpenSessionEx = status(WINAPI*)(openSessionParams*, void** encoder);
using fnGetPresetConfigEx = status(WINAPI*)(void* encoder, GUID codec, GUID preset, uint32_t tuning, presetConfig*);
using fnInitialize = status(WINAPI*)(void* encoder, initializeParams*);
using fnCreateBitstream = status(WINAPI*)(void* encoder, createBitstreamBuffer*);
using fnDestroyBitstream = status(WINAPI*)(void* encoder, void* bitstream);
using fnEncodePicture = status(WINAPI*)(void* encoder, picParams*);
using fnLockBitstream = status(WINAPI*)(void* encoder, lockBitstream*);
using fnUnlockBitstream = status(WINAPI*)(void* encoder, void* bitstream);
using fnMapInput = status(WINAPI*)(void* encoder, mapInputResource*);
using fnUnmapInput = status(WINAPI*)(void* encoder, void* mapped);
using fnDestroyEncoder = status(WINAPI*)(void* encoder);
using fnRegisterResource = status(WINAPI*)(void* encoder, registerResource*);
using fnUnregisterResource = status(WINAPI*)(void* encoder, void* registered);
using fnReconfigure = status(WINAPI*)(void* encoder, reconfigureParams*);

// The table NvEncodeAPICreateInstance fills: a version word, then entry points in
// the API's fixed order (only the ones we call are named).
struct functionList {
  uint32_t version;
  uint32_t reserved;
  void* slots0[11];  // session and capability queries we do not use
  fnInitialize initializeEncoder;
  void* slots1[2];
  fnCreateBitstream createBitstreamBuffer;
  fnDestroyBitstream destroyBitstreamBuffer;
  fnEncodePicture encodePicture;
  fnLockBitstream lockBitstream;
  fnUnlockBitstream unlockBitstream;
  void* slots2[6];
  fnMapInput mapInputResource;
  fnUnmapInput unmapInputResource;
  fnDestroyEncoder destroyEncoder;
  void* slots3[1];
  fnOpenSessionEx openEncodeSessionEx;
  fnRegisterResource registerResource;
  fnUnregisterResource unregisterResource;
  fnReconfigure reconfigureEncoder;
  void* slots4[6];
  fnGetPresetConfigEx getEncodePresetConfigEx;
  void* slots5[1 + 277];
};
static_assert(offsetof(functionList, initializeEncoder) == 8 + 11 * 8);
static_assert(offsetof(functionList, createBitstreamBuffer) == 8 + 14 * 8);
static_assert(offsetof(functionList, mapInputResource) == 8 + 25 * 8);
static_assert(offsetof(functionList, openEncodeSessionEx) == 8 + 29 * 8);
static_assert(offsetof(functionList, reconfigureEncoder) == 8 + 32 * 8);
static_assert(offsetof(functionList, getEncodePresetConfigEx) == 8 + 39 * 8);
static_assert(sizeof(functionList) == 8 + (41 + 277) * 8);

using fnGetMaxSupportedVersion = status(WINAPI*)(uint32_t* version);
using fnCreateInstance = status(WINAPI*)(functionList*);

}  // namespace nvenc

namespace {

constexpr const wchar_t* nvencLibrary = L"nvEncodeAPI64.dll";
constexpr const char* noDriverText = "未找到 NVIDIA 编码驱动，请安装或更新 NVIDIA 驱动";
constexpr const char* oldDriverText = "NVIDIA 驱动过旧，需要支持 NVENC API 12 的驱动（Windows 522.25 或更新）";

std::unexpected<error> nvencError(std::string_view step, nvenc::status s) {
  std::string text(step);
  text += " / NVENC ";
  text += std::to_string(s);
  text += "；请更新驱动，检查显卡是否支持 H.264 编码";
  return std::unexpected<error>(error(std::move(text)));
}

template <class T>
std::unique_ptr<T> zeroed() {
  auto p = std::make_unique<T>();
  std::memset(p.get(), 0, sizeof(T));
  return p;
}

class nvencEncoder final : public videoEncoder {
 public:
  explicit nvencEncoder(workerState& state) : state_(state) {}
  ~nvencEncoder() override {
    // Bitstream buffer, resource registration, session, library.
    if (encoder_ != nullptr) {
      if (bitstream_ != nullptr) api_->destroyBitstreamBuffer(encoder_, bitstream_);
      if (registered_ != nullptr) api_->unregisterResource(encoder_, registered_);
      api_->destroyEncoder(encoder_);
    }
    if (library_ != nullptr) FreeLibrary(library_);
  }

  result<> setUp(ID3D11Device* device, ID3D11Texture2D* texture, const encoderSettings& s);
  result<> reconfigure(int bitrate) override;
  result<int64_t> encode(uint64_t micros) override;
  int bitrate() const override { return bitrate_; }

 private:
  void applyBitrate(int bitrate) {
    auto& rc = config_->rc;
    rc.averageBitRate = static_cast<uint32_t>(bitrate);
    rc.maxBitRate = static_cast<uint32_t>(bitrate);
    uint32_t vbv = static_cast<uint32_t>(vbvBufferBits(bitrate, settings_.fps));
    rc.vbvBufferSize = vbv;
    rc.vbvInitialDelay = vbv;
  }

  workerState& state_;
  encoderSettings settings_;
  HMODULE library_ = nullptr;
  std::unique_ptr<nvenc::functionList> api_ = zeroed<nvenc::functionList>();
  void* encoder_ = nullptr;
  void* registered_ = nullptr;
  void* bitstream_ = nullptr;
  std::unique_ptr<nvenc::config> config_ = zeroed<nvenc::config>();
  std::unique_ptr<nvenc::initializeParams> init_ = zeroed<nvenc::initializeParams>();
  uint32_t frameIndex_ = 0;
  int bitrate_ = 0;
};

result<> nvencEncoder::setUp(ID3D11Device* device, ID3D11Texture2D* texture, const encoderSettings& s) {
  settings_ = s;
  library_ = LoadLibraryExW(nvencLibrary, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library_ == nullptr) return fail(noDriverText);

  auto getMax = reinterpret_cast<nvenc::fnGetMaxSupportedVersion>(
      reinterpret_cast<void*>(GetProcAddress(library_, "NvEncodeAPIGetMaxSupportedVersion")));
  auto create = reinterpret_cast<nvenc::fnCreateInstance>(
      reinterpret_cast<void*>(GetProcAddress(library_, "NvEncodeAPICreateInstance")));
  uint32_t maxVersion = 0;
  if (getMax == nullptr || create == nullptr || getMax(&maxVersion) != nvenc::success ||
      maxVersion < nvenc::requiredMaxVersion) {
    return fail(oldDriverText);
  }

  api_->version = nvenc::functionListVersion;
  nvenc::status st = create(api_.get());
  if (st != nvenc::success) return nvencError("NVENC 初始化失败", st);
  if (api_->openEncodeSessionEx == nullptr || api_->getEncodePresetConfigEx == nullptr) {
    return nvencError("NVENC 初始化失败", st);
  }

  auto open = zeroed<nvenc::openSessionParams>();
  open->version = nvenc::openSessionVersion;
  open->deviceType = nvenc::deviceTypeDirectX;
  open->device = device;
  open->apiVersion = nvenc::apiVersion;
  st = api_->openEncodeSessionEx(open.get(), &encoder_);
  if (st != nvenc::success) {
    encoder_ = nullptr;
    return nvencError("NVENC 会话创建失败", st);
  }

  auto preset = zeroed<nvenc::presetConfig>();
  preset->version = nvenc::presetConfigVersion;
  preset->preset.version = nvenc::configVersion;
  st = api_->getEncodePresetConfigEx(encoder_, nvenc::codecH264, nvenc::presetP2, nvenc::tuningUltraLowLatency,
                                     preset.get());
  if (st != nvenc::success) return nvencError("NVENC 预设读取失败", st);

  // The preset as the driver gives it, with our stream shape on top.
  *config_ = preset->preset;
  auto& c = *config_;
  c.version = nvenc::configVersion;
  c.profileGUID = nvenc::profileBaseline;
  c.gopLength = static_cast<uint32_t>(gopLength(s.fps));
  c.frameIntervalP = 1;  // no B-frames
  c.frameFieldMode = nvenc::frameFieldModeFrame;
  c.mvPrecision = nvenc::mvPrecisionQuarterPel;
  c.rc.version = nvenc::rcParamsVersion;
  c.rc.rateControlMode = nvenc::rcModeCBR;
  applyBitrate(s.bitrate);
  c.rc.flags &= ~(nvenc::rcEnableAQ | nvenc::rcEnableTemporalAQ | nvenc::rcEnableLookahead);
  c.rc.flags |= nvenc::rcZeroReorderDelay;
  c.rc.lookaheadDepth = 0;
  c.rc.multiPass = nvenc::multiPassDisabled;
  auto& h = c.h264;
  h.flags |= nvenc::h264OutputAUD | nvenc::h264RepeatSPSPPS;
  h.idrPeriod = static_cast<uint32_t>(gopLength(s.fps));
  h.entropyCodingMode = nvenc::entropyCAVLC;
  h.maxNumRefFrames = 1;
  h.vui.videoSignalTypePresent = 1;
  h.vui.videoFormat = 5;  // unspecified
  h.vui.videoFullRange = 0;
  h.vui.colourDescriptionPresent = 1;
  h.vui.colourPrimaries = 1;  // BT.709
  h.vui.transferCharacteristics = 1;
  h.vui.colourMatrix = 1;

  auto& in = *init_;
  in.version = nvenc::initializeVersion;
  in.encodeGUID = nvenc::codecH264;
  in.presetGUID = nvenc::presetP2;
  in.tuningInfo = nvenc::tuningUltraLowLatency;
  in.encodeWidth = in.darWidth = in.maxEncodeWidth = static_cast<uint32_t>(s.width);
  in.encodeHeight = in.darHeight = in.maxEncodeHeight = static_cast<uint32_t>(s.height);
  in.frameRateNum = static_cast<uint32_t>(s.fps);
  in.frameRateDen = 1;
  in.enableEncodeAsync = 0;
  in.enablePTD = 1;
  in.encodeConfig = config_.get();
  st = api_->initializeEncoder(encoder_, init_.get());
  if (st != nvenc::success) return nvencError("NVENC 编码器启动失败", st);

  auto reg = zeroed<nvenc::registerResource>();
  reg->version = nvenc::registerResourceVersion;
  reg->resourceType = nvenc::resourceTypeDirectX;
  reg->width = static_cast<uint32_t>(s.width);
  reg->height = static_cast<uint32_t>(s.height);
  reg->pitch = 0;
  reg->resourceToRegister = texture;
  reg->bufferFormat = nvenc::bufferFormatARGB;
  reg->bufferUsage = nvenc::usageInputImage;
  st = api_->registerResource(encoder_, reg.get());
  if (st != nvenc::success) return nvencError("NVENC GPU 纹理注册失败", st);
  registered_ = reg->registeredResource;

  auto out = zeroed<nvenc::createBitstreamBuffer>();
  out->version = nvenc::createBitstreamVersion;
  st = api_->createBitstreamBuffer(encoder_, out.get());
  if (st != nvenc::success) return nvencError("NVENC 输出创建失败", st);
  bitstream_ = out->bitstreamBuffer;

  frameIndex_ = 0;
  bitrate_ = s.bitrate;
  return {};
}

result<> nvencEncoder::reconfigure(int bitrate) {
  applyBitrate(bitrate);
  auto params = zeroed<nvenc::reconfigureParams>();
  params->version = nvenc::reconfigureVersion;
  params->reInit = *init_;  // points at the updated configuration
  params->flags = 0;        // no reset, no forced IDR: the stream just goes on
  nvenc::status st = api_->reconfigureEncoder(encoder_, params.get());
  if (st != nvenc::success) {
    applyBitrate(bitrate_);
    return nvencError("NVENC 码率调整失败", st);
  }
  bitrate_ = bitrate;
  return {};
}

result<int64_t> nvencEncoder::encode(uint64_t micros) {
  auto map = zeroed<nvenc::mapInputResource>();
  map->version = nvenc::mapInputVersion;
  map->registeredResource = registered_;
  nvenc::status st = api_->mapInputResource(encoder_, map.get());
  if (st != nvenc::success) return nvencError("NVENC GPU 输入失败", st);

  int64_t t0 = state_.clock().now();
  auto pic = zeroed<nvenc::picParams>();
  pic->version = nvenc::picParamsVersion;
  pic->inputWidth = static_cast<uint32_t>(settings_.width);
  pic->inputHeight = static_cast<uint32_t>(settings_.height);
  pic->frameIdx = frameIndex_++;
  pic->inputTimeStamp = micros;
  pic->inputDuration = static_cast<uint64_t>(frameDurationMicros(settings_.fps));
  pic->inputBuffer = map->mappedResource;
  pic->bufferFmt = map->mappedBufferFmt;
  pic->outputBitstream = bitstream_;
  pic->pictureStruct = nvenc::picStructFrame;
  pic->encodePicFlags = state_.takeKeyFrameRequest() ? nvenc::keyFramePicFlags : 0;
  st = api_->encodePicture(encoder_, pic.get());
  if (st != nvenc::success) {
    api_->unmapInputResource(encoder_, map->mappedResource);
    return nvencError("NVENC 帧编码失败", st);
  }

  auto lock = zeroed<nvenc::lockBitstream>();
  lock->version = nvenc::lockBitstreamVersion;
  lock->outputBitstream = bitstream_;
  st = api_->lockBitstream(encoder_, lock.get());
  if (st != nvenc::success) {
    api_->unmapInputResource(encoder_, map->mappedResource);
    return nvencError("NVENC 帧输出失败", st);
  }
  int64_t t1 = state_.clock().now();

  uint16_t flags = lock->pictureType == nvenc::picTypeIDR ? recordFlagKeyFrame : 0;
  state_.writeRecord(recordKind::video, flags, lock->outputTimeStamp,
                     std::span<const uint8_t>(static_cast<const uint8_t*>(lock->bitstreamBufferPtr),
                                              lock->bitstreamSizeInBytes));
  api_->unlockBitstream(encoder_, bitstream_);
  api_->unmapInputResource(encoder_, map->mappedResource);
  return ticksToMicros(t1 - t0, state_.clock().frequency);
}

}  // namespace

result<std::unique_ptr<videoEncoder>> openNvencEncoder(captureSource& capture, const encoderSettings& settings,
                                                       workerState& state) {
  composedOutput out = capture.output();
  auto encoder = std::make_unique<nvencEncoder>(state);
  auto ok = encoder->setUp(static_cast<ID3D11Device*>(out.device), static_cast<ID3D11Texture2D*>(out.texture),
                           settings);
  if (!ok) return std::unexpected(ok.error());
  return encoder;
}

}  // namespace tarno::worker
