// H.264 with NVIDIA's hardware encoder through the NVENC API 12.0 of the driver
// library, loaded at run time from the system directory.

#include <windows.h>
#include <d3d11.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "worker/backends_windows.h"
#include "worker/nvenc_api_windows.h"
#include "worker/state.h"
#include "worker/windows_util.h"

namespace tarno::worker {


namespace {

constexpr const wchar_t* nvencLibrary = L"nvEncodeAPI64.dll";
constexpr const char* noDriverText = "未找到 NVIDIA 编码驱动，请安装或更新 NVIDIA 驱动";
constexpr const char* oldDriverText = "NVIDIA 驱动过旧，需要支持 NVENC API 12 的驱动（Windows 522.25 或更新）";

// Joins the failed step, the driver's status number in decimal and a hint to update the driver
// into one text, so status 10 from opening a session starts with "NVENC 会话创建失败 / NVENC 10". setUp,
// reconfigure and encode return it for failed driver calls.
std::unexpected<error> nvencError(std::string_view step, nvenc::status s) {
  std::string text(step);
  text += " / NVENC ";
  text += std::to_string(s);
  text += "；请更新驱动，检查显卡是否支持 H.264 编码";
  return std::unexpected<error>(error(std::move(text)));
}

// Clears the whole struct, padding included. NVENC expects reserved fields to be zero, so callers
// set just the version and the fields they use. T must be a plain struct that memset can
// overwrite.
template <class T>
std::unique_ptr<T> zeroed() {
  auto p = std::make_unique<T>();
  std::memset(p.get(), 0, sizeof(T));
  return p;
}

class nvencEncoder final : public videoEncoder {
 public:
  explicit nvencEncoder(workerState& state) : state_(state) {}
  // A null handle means setUp did not get that far, so this also cleans up after a failed start.
  // The buffer and the registration belong to the session and go before it; the library goes last
  // because the functions in api_ lie inside it.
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
  // Changes the configuration in memory; the driver takes it over at the next initializeEncoder or
  // reconfigureEncoder call. settings_ must be set first, for the frame rate. At 2,000,000 bit/s
  // and 60 fps the buffer and the initial delay are 2,000,000 / 60 = 33,333 bits.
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
  // One output buffer serves every picture, which works because encode locks it, writes its
  // contents out and unlocks it before returning.
  void* bitstream_ = nullptr;
  // init_ keeps a raw pointer to this object, so it must stay at the same address while the
  // session lives.
  std::unique_ptr<nvenc::config> config_ = zeroed<nvenc::config>();
  std::unique_ptr<nvenc::initializeParams> init_ = zeroed<nvenc::initializeParams>();
  uint32_t frameIndex_ = 0;
  int bitrate_ = 0;
};

// Opens the library, the session and the encoder, then registers the input and creates the output
// buffer; the last two need the initialised encoder. A failure returns at once and leaves what was
// opened to the destructor. Meant for one call on a fresh object.
result<> nvencEncoder::setUp(ID3D11Device* device, ID3D11Texture2D* texture, const encoderSettings& s) {
  settings_ = s;
  library_ = LoadLibraryExW(nvencLibrary, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library_ == nullptr) return fail(noDriverText);

  auto getMax = reinterpret_cast<nvenc::fnGetMaxSupportedVersion>(
      reinterpret_cast<void*>(GetProcAddress(library_, "NvEncodeAPIGetMaxSupportedVersion")));
  auto create = reinterpret_cast<nvenc::fnCreateInstance>(
      reinterpret_cast<void*>(GetProcAddress(library_, "NvEncodeAPICreateInstance")));
  uint32_t maxVersion = 0;
  // The null tests stand first so that getMax is called only when both entry points exist.
  if (getMax == nullptr || create == nullptr || getMax(&maxVersion) != nvenc::success ||
      maxVersion < nvenc::requiredMaxVersion) {
    return fail(oldDriverText);
  }

  api_->version = nvenc::functionListVersion;
  nvenc::status st = create(api_.get());
  if (st != nvenc::success) return nvencError("NVENC 初始化失败", st);
  // A table without the entry points we call is a driver from before API 12.
  const auto& f = *api_;
  if (!f.openEncodeSessionEx || !f.getEncodePresetConfigEx || !f.initializeEncoder || !f.registerResource ||
      !f.unregisterResource || !f.createBitstreamBuffer || !f.destroyBitstreamBuffer || !f.mapInputResource ||
      !f.unmapInputResource || !f.encodePicture || !f.lockBitstream || !f.unlockBitstream ||
      !f.reconfigureEncoder || !f.destroyEncoder) {
    return fail(oldDriverText);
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
  // Has to follow the copy of the preset, which replaced the whole rate-control block.
  applyBitrate(s.bitrate);
  // Clears just these bits and keeps the preset's other flags. Look-ahead would hold pictures
  // back, while encode expects output for the picture it has just submitted.
  c.rc.flags &= ~(nvenc::rcEnableAQ | nvenc::rcEnableTemporalAQ | nvenc::rcEnableLookahead);
  c.rc.flags |= nvenc::rcZeroReorderDelay;
  c.rc.lookaheadDepth = 0;
  c.rc.multiPass = nvenc::multiPassDisabled;
  auto& h = c.h264;
  h.flags |= nvenc::h264OutputAUD | nvenc::h264RepeatSPSPPS;
  // Equal to gopLength, so each GOP opens with an IDR: at 60 fps, every 120 pictures.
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
  // The display ratio equals the picture size, giving square pixels; the maximum leaves no room to
  // enlarge the picture later.
  in.encodeWidth = in.darWidth = in.maxEncodeWidth = static_cast<uint32_t>(s.width);
  in.encodeHeight = in.darHeight = in.maxEncodeHeight = static_cast<uint32_t>(s.height);
  in.frameRateNum = static_cast<uint32_t>(s.fps);
  in.frameRateDen = 1;
  // Synchronous mode: lockBitstream waits for the picture, so no completion event is needed.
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

// Rewrites config_ in place, which init_ already points to, and hands the driver a copy of init_
// with unchanged size and frame rate. If the driver refuses, the old rate goes back into config_,
// so that it again matches bitrate_ and the running stream.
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

// Maps the texture, encodes, locks the output, writes the record, then unlocks and unmaps. Once
// the mapping has succeeded, the error returns unmap it too, or the texture would stay mapped for
// the next picture.
result<int64_t> nvencEncoder::encode(uint64_t micros) {
  auto map = zeroed<nvenc::mapInputResource>();
  map->version = nvenc::mapInputVersion;
  map->registeredResource = registered_;
  nvenc::status st = api_->mapInputResource(encoder_, map.get());
  if (st != nvenc::success) return nvencError("NVENC GPU 输入失败", st);

  // Starts after the mapping and stops once the output is locked, so the time spent writing the
  // record is not counted.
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

  // Judged by the type the driver reports, so the periodic IDRs are marked as well as the
  // requested ones.
  uint16_t flags = lock->pictureType == nvenc::picTypeIDR ? recordFlagKeyFrame : 0;
  // The span points into the locked buffer, so the record must be written before unlockBitstream.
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
  // Asked once: the encoder registers this texture and does not return to the capture, so new
  // pictures must be composed into the same texture. If setUp fails, the unique_ptr releases
  // whatever it had opened.
  composedOutput out = capture.output();
  auto encoder = std::make_unique<nvencEncoder>(state);
  auto ok = encoder->setUp(static_cast<ID3D11Device*>(out.device), static_cast<ID3D11Texture2D*>(out.texture),
                           settings);
  if (!ok) return std::unexpected(ok.error());
  return encoder;
}

}  // namespace tarno::worker
