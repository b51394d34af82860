#pragma once
// The HLSL program that composes a captured desktop image into the encoder's
// picture on the GPU (compiled at run time with the system's HLSL compiler).
//
// Vertex stage: one triangle that covers the viewport, generated from the vertex id
// (no vertex buffer, no input layout).
// Pixel stage: samples the desktop copy turned upright for rotated outputs (the
// copy has a single mip level, so the linear sample always reads mip 0), then
// draws the pointer: texels with alpha 254 invert the screen (XOR of the 8-bit
// colours, as the classic monochrome and masked pointers do), all others blend.
// The constant buffer "Params" (b0) is 32 bytes: desktopSize, cursorPosition,
// cursorSize (float2 each), visible, rotation (float each).

namespace tarno::worker {

inline constexpr char composeShaderSource[] = R"hlsl(
cbuffer Params : register(b0)
{
    float2 desktopSize;
    float2 cursorPosition;
    float2 cursorSize;
    float visible;
    float rotation;
};

Texture2D<float4> screenTexture : register(t0);
Texture2D<float4> cursorTexture : register(t1);
SamplerState linearSampler : register(s0);

struct vsOutput
{
    float4 position : SV_Position;
    float2 uv : TEXCOORD0;
};

vsOutput vs(uint id : SV_VertexID)
{
    vsOutput o;
    o.uv = float2((id << 1) & 2, id & 2);
    o.position = float4(o.uv.x * 2.0 - 1.0, o.uv.y * -2.0 + 1.0, 0.0, 1.0);
    return o;
}

float4 ps(vsOutput i) : SV_Target
{
    float2 uv = i.uv;
    float2 lookup = uv;
    if (rotation == 2.0)
        lookup = float2(uv.y, 1.0 - uv.x);
    else if (rotation == 3.0)
        lookup = float2(1.0 - uv.x, 1.0 - uv.y);
    else if (rotation == 4.0)
        lookup = float2(1.0 - uv.y, uv.x);
    float3 color = screenTexture.Sample(linearSampler, lookup).rgb;

    float2 p = uv * desktopSize - cursorPosition;
    if (visible > 0.0 && p.x >= 0.0 && p.y >= 0.0 && p.x < cursorSize.x && p.y < cursorSize.y)
    {
        float4 texel = cursorTexture.Load(int3(int2(p), 0));
        if (texel.a > 0.994 && texel.a < 0.998)
        {
            uint3 screen = (uint3)round(saturate(color) * 255.0);
            uint3 pointer = (uint3)round(texel.rgb * 255.0);
            color = (float3)(screen ^ pointer) / 255.0;
        }
        else
        {
            color = lerp(color, texel.rgb, texel.a);
        }
    }
    return float4(color, 1.0);
}
)hlsl";

}  // namespace tarno::worker
