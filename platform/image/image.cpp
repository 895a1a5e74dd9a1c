#include "platform/image/image.h"

#include <vips/vips.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace pf::image {

namespace {

void ensureStarted() {
    static std::once_flag once;
    std::call_once(once, [] { VIPS_INIT("pendrake"); });
}

Image wrap(VipsImage* img) {
    return Image(std::shared_ptr<void>(img, [](void* p) { g_object_unref(p); }));
}

VipsImage* in(const Image& image) { return static_cast<VipsImage*>(image.raw()); }

void fail(OptError* error, const char* what) {
    std::string detail = vips_error_buffer();
    vips_error_clear();
    if (error) *error = Error{"image", 1, std::string(what) + (detail.empty() ? "" : ": " + detail)};
}

// An sRGB image of three bands, alpha dropped.
VipsImage* rgb(VipsImage* src) {
    VipsImage* srgb = nullptr;
    if (vips_colourspace(src, &srgb, VIPS_INTERPRETATION_sRGB, nullptr)) return nullptr;
    if (srgb->Bands == 3) return srgb;
    VipsImage* three = nullptr;
    int ok = vips_extract_band(srgb, &three, 0, "n", 3, nullptr);
    g_object_unref(srgb);
    return ok ? nullptr : three;
}

}  // namespace

int Image::width() const { return handle_ ? vips_image_get_width(in(*this)) : 0; }
int Image::height() const { return handle_ ? vips_image_get_height(in(*this)) : 0; }
int Image::bands() const { return handle_ ? vips_image_get_bands(in(*this)) : 0; }

std::vector<double> Image::pixel(int x, int y) const {
    double* values = nullptr;
    int n = 0;
    if (!handle_ || vips_getpoint(in(*this), &values, &n, x, y, nullptr)) return {};
    std::vector<double> out(values, values + n);
    g_free(values);
    return out;
}

std::optional<Image> decode(const Bytes& bytes, OptError* error) {
    ensureStarted();
    if (bytes.empty()) {
        if (error) *error = Error{"image", 1, "no data"};
        return std::nullopt;
    }
    VipsImage* loaded = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_RANDOM, nullptr);
    if (!loaded) {
        fail(error, "not a picture");
        return std::nullopt;
    }
    auto owner = wrap(loaded);
    VipsImage* upright = nullptr;
    if (vips_autorot(loaded, &upright, nullptr)) {
        fail(error, "cannot orient the picture");
        return std::nullopt;
    }
    // Decode now: the buffer belongs to the caller.
    VipsImage* memory = vips_image_copy_memory(upright);
    g_object_unref(upright);
    if (!memory) {
        fail(error, "cannot decode the picture");
        return std::nullopt;
    }
    return wrap(memory);
}

Image fit(const Image& image, int maxWidth, int maxHeight) {
    if (!image.isValid() || maxWidth <= 0 || maxHeight <= 0) return image;
    double scale = std::min({1.0, double(maxWidth) / image.width(), double(maxHeight) / image.height()});
    if (scale >= 1.0) return image;
    VipsImage* out = nullptr;
    if (vips_resize(in(image), &out, scale, nullptr)) return {};
    return wrap(out);
}

Image squareCrop(const Image& image) {
    if (!image.isValid()) return image;
    int side = std::min(image.width(), image.height());
    VipsImage* out = nullptr;
    if (vips_extract_area(in(image), &out, (image.width() - side) / 2, (image.height() - side) / 2, side, side,
                          nullptr))
        return {};
    return wrap(out);
}

Image circle(const Image& image) { return circleMask(squareCrop(image)); }

Image circleMask(const Image& image) {
    if (!image.isValid()) return image;
    int width = image.width(), height = image.height();
    int side = std::min(width, height);
    VipsImage* colour = rgb(in(image));
    if (!colour) return {};
    auto colourOwner = wrap(colour);
    VipsImage* black = nullptr;
    if (vips_black(&black, width, height, nullptr)) return {};
    auto blackOwner = wrap(black);
    VipsImage* mask = nullptr;
    if (vips_cast_uchar(black, &mask, nullptr)) return {};
    auto maskOwner = wrap(mask);
    double ink = 255;
    if (vips_draw_circle(mask, &ink, 1, width / 2, height / 2, side / 2, "fill", TRUE, nullptr)) return {};
    VipsImage* colour8 = nullptr;
    if (vips_cast_uchar(colour, &colour8, nullptr)) return {};
    auto colour8Owner = wrap(colour8);
    VipsImage* out = nullptr;
    if (vips_bandjoin2(colour8, mask, &out, nullptr)) return {};
    return wrap(out);
}

Image resize(const Image& image, int width, int height) {
    if (!image.isValid() || width <= 0 || height <= 0) return image;
    if (width == image.width() && height == image.height()) return image;
    double h = double(width) / image.width();
    double v = double(height) / image.height();
    VipsImage* out = nullptr;
    if (vips_resize(in(image), &out, h, "vscale", v, nullptr)) return {};
    // Rounding inside vips may leave a pixel over or under.
    if (vips_image_get_width(out) == width && vips_image_get_height(out) == height) return wrap(out);
    auto owner = wrap(out);
    VipsImage* exact = nullptr;
    if (vips_embed(out, &exact, 0, 0, width, height, "extend", VIPS_EXTEND_COPY, nullptr)) return {};
    return wrap(exact);
}

std::optional<Image> thumbnail(const Bytes& bytes, int maxWidth, int maxHeight, OptError* error) {
    ensureStarted();
    if (bytes.empty()) {
        if (error) *error = Error{"image", 1, "no data"};
        return std::nullopt;
    }
    VipsImage* out = nullptr;
    if (vips_thumbnail_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &out, std::max(1, maxWidth),
                              "height", std::max(1, maxHeight), "size", VIPS_SIZE_DOWN, nullptr)) {
        fail(error, "not a picture");
        return std::nullopt;
    }
    auto owner = wrap(out);
    // Decode now: the buffer belongs to the caller.
    VipsImage* memory = vips_image_copy_memory(out);
    if (!memory) {
        fail(error, "cannot decode the picture");
        return std::nullopt;
    }
    return wrap(memory);
}

Image blur(const Image& image, double sigma) {
    if (!image.isValid() || sigma <= 0) return image;
    VipsImage* out = nullptr;
    if (vips_gaussblur(in(image), &out, sigma, nullptr)) return {};
    return wrap(out);
}

Image solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    ensureStarted();
    VipsImage* black = nullptr;
    if (vips_black(&black, width, height, "bands", 3, nullptr)) return {};
    auto owner = wrap(black);
    double add[3] = {double(r), double(g), double(b)};
    double mul[3] = {1, 1, 1};
    VipsImage* lin = nullptr;
    if (vips_linear(black, &lin, mul, add, 3, "uchar", TRUE, nullptr)) return {};
    auto linOwner = wrap(lin);
    VipsImage* tagged = nullptr;
    if (vips_copy(lin, &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr)) return {};
    return wrap(tagged);
}

namespace {
template <class Save>
std::optional<Bytes> encode(const Image& image, OptError* error, Save save) {
    ensureStarted();
    if (!image.isValid()) {
        if (error) *error = Error{"image", 1, "no picture"};
        return std::nullopt;
    }
    void* buffer = nullptr;
    size_t length = 0;
    if (save(in(image), &buffer, &length)) {
        fail(error, "cannot encode the picture");
        return std::nullopt;
    }
    Bytes out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
    g_free(buffer);
    return out;
}
}  // namespace

std::optional<Bytes> encodePNG(const Image& image, OptError* error) {
    return encode(image, error, [](VipsImage* img, void** buf, size_t* len) {
        return vips_pngsave_buffer(img, buf, len, nullptr);
    });
}

std::optional<Bytes> encodeJPEG(const Image& image, int quality, OptError* error) {
    return encode(image, error, [quality](VipsImage* img, void** buf, size_t* len) {
        // JPEG has no alpha: flatten onto white first.
        if (vips_image_hasalpha(img)) {
            VipsImage* flat = nullptr;
            double white[3] = {255, 255, 255};
            VipsArrayDouble* bg = vips_array_double_new(white, 3);
            int rc = vips_flatten(img, &flat, "background", bg, nullptr);
            vips_area_unref(VIPS_AREA(bg));
            if (rc) return rc;
            rc = vips_jpegsave_buffer(flat, buf, len, "Q", quality, nullptr);
            g_object_unref(flat);
            return rc;
        }
        return vips_jpegsave_buffer(img, buf, len, "Q", quality, nullptr);
    });
}

}  // namespace pf::image
