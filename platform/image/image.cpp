#include "platform/image/image.h"

#include <vips/vips.h>

#include "platform/foundation/image_decode_budget.h"

#include <algorithm>
#include <cmath>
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

// The bytes priced before anything is decoded (image_decode_budget.h): an error when the format is not
// priced, the picture is past the pixel budget, decoding it to fit within fitWidth x fitHeight (0: whole)
// would take more memory than a decode may, or its scans walk too many blocks. `reservation` then holds
// the decode's share of the memory decodes share until the caller has decoded.
bool reserved(const Bytes& bytes, OptError* error, int fitWidth, int fitHeight,
              std::optional<pf::DecodeMemoryReservation>& reservation) {
    if (bytes.empty()) {
        if (error) *error = Error{"image", 1, "no data"};
        return false;
    }
    pf::DecodeRefusal refusal;
    reservation = pf::reserveDecode(bytes.data(), bytes.size(), fitWidth, fitHeight, &refusal);
    if (!reservation && error) *error = Error{"image", int(refusal.kind), refusal.description};
    return reservation.has_value();
}

// The bytes as libvips reads them: once the decode's time is up the reads fail, and so does the decode.
// Broken or cut-short data fails when the pixels are read, not silently as grey.
class TimedSource {
public:
    explicit TimedSource(const Bytes& bytes) : bytes_(bytes), source_(vips_source_custom_new()) {
        g_signal_connect(source_, "read", G_CALLBACK(&TimedSource::read), this);
        g_signal_connect(source_, "seek", G_CALLBACK(&TimedSource::seek), this);
    }
    ~TimedSource() { g_object_unref(source_); }
    TimedSource(const TimedSource&) = delete;
    TimedSource& operator=(const TimedSource&) = delete;

    VipsSource* source() const { return VIPS_SOURCE(source_); }
    // Also a decode that ended past its time: it is given up all the same.
    bool timedOut() { return deadline_.passed(); }

private:
    static gint64 read(VipsSourceCustom*, void* buffer, gint64 length, gpointer data) {
        auto* self = static_cast<TimedSource*>(data);
        if (self->deadline_.passed()) return -1;
        const auto n = std::min<std::size_t>(std::size_t(std::max<gint64>(length, 0)), self->bytes_.size() - self->at_);
        std::copy_n(self->bytes_.data() + self->at_, n, static_cast<std::uint8_t*>(buffer));
        self->at_ += n;
        return gint64(n);
    }
    static gint64 seek(VipsSourceCustom*, gint64 offset, int whence, gpointer data) {
        auto* self = static_cast<TimedSource*>(data);
        const gint64 size = gint64(self->bytes_.size());
        const gint64 to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? gint64(self->at_) + offset : size + offset;
        if (to < 0 || to > size) return -1;
        self->at_ = std::size_t(to);
        return to;
    }

    const Bytes& bytes_;
    std::size_t at_ = 0;
    pf::DecodeDeadline deadline_;
    VipsSourceCustom* source_;
};

// The decode ended by its time limit is an error whatever libvips made of the data it had.
bool timedOut(TimedSource& timed, OptError* error) {
    if (!timed.timedOut()) return false;
    vips_error_clear();
    if (error) *error = Error{"image", 5, "decoding the picture took longer than it may"};
    return true;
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
    std::optional<pf::DecodeMemoryReservation> reservation;
    if (!reserved(bytes, error, 0, 0, reservation)) return std::nullopt;
    TimedSource timed(bytes);
    VipsImage* loaded = vips_image_new_from_source(timed.source(), "", "access", VIPS_ACCESS_RANDOM, "fail_on",
                                                   VIPS_FAIL_ON_ERROR, nullptr);
    if (!loaded) {
        if (!timedOut(timed, error)) fail(error, "not a picture");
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
    if (timedOut(timed, error)) {
        if (memory) g_object_unref(memory);
        return std::nullopt;
    }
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
    std::optional<pf::DecodeMemoryReservation> reservation;
    if (!reserved(bytes, error, std::max(1, maxWidth), std::max(1, maxHeight), reservation)) return std::nullopt;
    TimedSource timed(bytes);
    VipsImage* out = nullptr;
    if (vips_thumbnail_source(timed.source(), &out, std::max(1, maxWidth), "height", std::max(1, maxHeight), "size",
                              VIPS_SIZE_DOWN, "option_string", "fail_on=error", nullptr)) {
        if (!timedOut(timed, error)) fail(error, "not a picture");
        return std::nullopt;
    }
    auto owner = wrap(out);
    // Decode now: the buffer belongs to the caller.
    VipsImage* memory = vips_image_copy_memory(out);
    if (timedOut(timed, error)) {
        if (memory) g_object_unref(memory);
        return std::nullopt;
    }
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

Image rotate(const Image& image, int quarterTurns) {
    if (!image.isValid()) return image;
    static const VipsAngle kAngles[4] = {VIPS_ANGLE_D0, VIPS_ANGLE_D90, VIPS_ANGLE_D180, VIPS_ANGLE_D270};
    int turns = ((quarterTurns % 4) + 4) % 4;
    if (turns == 0) return image;
    VipsImage* out = nullptr;
    if (vips_rot(in(image), &out, kAngles[turns], nullptr)) return {};
    return wrap(out);
}

namespace {
// The picture as eight-bit sRGB with alpha; nothing when it cannot be made so.
Image asRGBA8(const Image& image) {
    VipsImage* src = in(image);
    if (src->Bands == 4 && src->BandFmt == VIPS_FORMAT_UCHAR && src->Type == VIPS_INTERPRETATION_sRGB) return image;
    VipsImage* colour = nullptr;
    if (vips_colourspace(src, &colour, VIPS_INTERPRETATION_sRGB, nullptr)) return {};
    auto colourOwner = wrap(colour);
    VipsImage* eight = nullptr;
    if (vips_cast_uchar(colour, &eight, nullptr)) return {};
    Image eightOwner = wrap(eight);
    if (eight->Bands == 4) return eightOwner;
    VipsImage* rgba = nullptr;
    if (eight->Bands != 3 || vips_addalpha(eight, &rgba, nullptr)) return {};
    return wrap(rgba);
}
}  // namespace

Bytes rgbaBytes(const Image& image) {
    if (!image.isValid()) return {};
    Image rgba = asRGBA8(image);
    if (!rgba.isValid()) return {};
    size_t size = 0;
    void* memory = vips_image_write_to_memory(in(rgba), &size);
    if (!memory) return {};
    Bytes out(static_cast<std::uint8_t*>(memory), static_cast<std::uint8_t*>(memory) + size);
    g_free(memory);
    return out;
}

Image fromRGBA(int width, int height, const Bytes& rgba) {
    ensureStarted();
    if (width <= 0 || height <= 0 || rgba.size() != std::size_t(width) * std::size_t(height) * 4) return {};
    VipsImage* out = vips_image_new_from_memory_copy(rgba.data(), rgba.size(), width, height, 4, VIPS_FORMAT_UCHAR);
    if (!out) return {};
    auto owner = wrap(out);
    VipsImage* tagged = nullptr;
    if (vips_copy(out, &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr)) return {};
    return wrap(tagged);
}

namespace {
// One pixel of straight (not premultiplied) colour, each part 0...1.
struct Px {
    double r, g, b, a;
};
Px load(const Bytes& data, std::size_t i) {
    return {data[i] / 255.0, data[i + 1] / 255.0, data[i + 2] / 255.0, data[i + 3] / 255.0};
}
void store(Bytes& data, std::size_t i, const Px& p) {
    auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    data[i] = byte(p.r);
    data[i + 1] = byte(p.g);
    data[i + 2] = byte(p.b);
    data[i + 3] = byte(p.a);
}
// Source s drawn over backdrop b in multiply blend mode (the separable blend of
// the PDF model, which the drawing kits share).
Px multiplyBlend(const Px& s, const Px& b) {
    double a = s.a + b.a - s.a * b.a;
    if (a <= 0) return {0, 0, 0, 0};
    auto part = [&](double cs, double cb) {
        return (s.a * (1 - b.a) * cs + s.a * b.a * cs * cb + (1 - s.a) * b.a * cb) / a;
    };
    return {part(s.r, b.r), part(s.g, b.g), part(s.b, b.b), a};
}
}  // namespace

Image multiplyOver(const Image& base, const Image& top, double opacity) {
    if (!base.isValid()) return base;
    int w = base.width(), h = base.height();
    Bytes baseBytes = rgbaBytes(base);
    if (baseBytes.empty()) return {};
    Bytes canvas(std::size_t(w) * h * 4, 0);
    if (top.isValid()) {
        Bytes topBytes = rgbaBytes(top);
        int tw = std::min(w, top.width()), th = std::min(h, top.height());
        for (int y = 0; y < th && !topBytes.empty(); ++y) {
            std::copy_n(topBytes.begin() + std::ptrdiff_t(y) * top.width() * 4, std::size_t(tw) * 4,
                        canvas.begin() + std::ptrdiff_t(y) * w * 4);
        }
    }
    double o = std::clamp(opacity, 0.0, 1.0);
    for (std::size_t i = 0; i < canvas.size(); i += 4) {
        Px s = load(baseBytes, i);
        s.a *= o;
        store(canvas, i, multiplyBlend(s, load(canvas, i)));
    }
    return fromRGBA(w, h, canvas);
}

Image tint(const Image& image, double r, double g, double b, double alpha) {
    if (!image.isValid()) return image;
    Bytes data = rgbaBytes(image);
    if (data.empty()) return {};
    for (std::size_t i = 0; i < data.size(); i += 4) {
        Px p = load(data, i);
        // The colour, masked by the picture's alpha, multiplied onto the picture.
        store(data, i, multiplyBlend(Px{r, g, b, p.a * std::clamp(alpha, 0.0, 1.0)}, p));
    }
    return fromRGBA(image.width(), image.height(), data);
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
