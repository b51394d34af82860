#pragma once
// The GPU half of capture on Windows: everything that turns a desktop image and a
// pointer into the encoder's B8G8R8A8 picture with one draw. Kept apart from DXGI
// duplication so it can be exercised on any Direct3D 11 device.

#include <d3d11.h>
#include <wrl/client.h>

#include "common/error.h"
#include "worker/capture.h"

namespace tarno::worker {

// Where and how the pointer is drawn, in upright desktop pixels.
struct pointerPlacement {
  int32_t x = 0;
  int32_t y = 0;
  bool visible = false;
};

class gpuCompositor {
 public:
  // Output texture and its render target, the compiled shaders, the sampler, the
  // constant buffer and a 1×1 transparent pointer, on `device`.
  result<> create(ID3D11Device* device, frameSize output);
  // Replaces the pointer image ("鼠标纹理创建失败", "鼠标视图创建失败").
  result<> setPointer(const pointerImage& img);
  // Draws `screen` (the desktop copy as captured, before rotation; its upright size
  // is `source`) and the pointer into the output, letterboxed, then unbinds and
  // flushes so that the encoder can take the texture at once.
  void compose(ID3D11ShaderResourceView* screen, frameSize source, int rotation, const pointerPlacement& pointer);

  ID3D11Device* device() const { return device_.Get(); }
  ID3D11Texture2D* output() const { return output_.Get(); }
  frameSize outputSize() const { return size_; }

 private:
  Microsoft::WRL::ComPtr<ID3D11Device> device_;
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> context_;
  Microsoft::WRL::ComPtr<ID3D11Texture2D> output_;
  Microsoft::WRL::ComPtr<ID3D11RenderTargetView> renderTarget_;
  Microsoft::WRL::ComPtr<ID3D11VertexShader> vertexShader_;
  Microsoft::WRL::ComPtr<ID3D11PixelShader> pixelShader_;
  Microsoft::WRL::ComPtr<ID3D11SamplerState> sampler_;
  Microsoft::WRL::ComPtr<ID3D11Buffer> params_;
  Microsoft::WRL::ComPtr<ID3D11Texture2D> pointerTexture_;
  Microsoft::WRL::ComPtr<ID3D11ShaderResourceView> pointerView_;
  int pointerWidth_ = 1, pointerHeight_ = 1;
  frameSize size_;
};

}  // namespace tarno::worker
