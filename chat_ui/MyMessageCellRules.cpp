#include "chat_ui/MyMessageCellRules.h"

#include <algorithm>
#include <cmath>

#include "model/MyHV_Message.h"
#include "platform/foundation/json_text.h"

namespace MyMessageCellRules {

namespace {

using pf::textOf;

}  // namespace

Kind kindOf(const std::string& messageType, const std::string& fileType) {
    if (messageType == "TEXT") return Kind::Text;
    if (messageType != "MEDIA") return Kind::None;
    if (fileType == "IMAGE") return Kind::Image;
    if (fileType == "VIDEO") return Kind::Video;
    if (fileType == "PDF" || fileType == "PPT" || fileType == "XLS" || fileType == "OTHER") return Kind::Document;
    return Kind::None;
}

const char* cellIdentifierFor(const std::string& messageType, const std::string& fileType,
                              const std::string& conversationType, bool sentByMe) {
    if (messageType == "SYSTEM") return kSystem;
    enum { Out, In, InNoSender } direction = sentByMe ? Out : conversationType == "1_V_1" ? InNoSender : In;
    static const char* const table[4][3] = {
        {kTextOut, kTextIn, kTextInNoSender},
        {kImageOut, kImageIn, kImageInNoSender},
        {kVideoOut, kVideoIn, kVideoInNoSender},
        {kDocOut, kDocIn, kDocInNoSender},
    };
    switch (kindOf(messageType, fileType)) {
        case Kind::Text:
            return table[0][direction];
        case Kind::Image:
            return table[1][direction];
        case Kind::Video:
            return table[2][direction];
        case Kind::Document:
            return table[3][direction];
        case Kind::None:
            break;
    }
    return kUnsupported;
}

const char* cellIdentifierFor(const MyHV_Message& message) {
    const auto& details = message.details();
    const auto& media = message.media();
    return cellIdentifierFor(details ? textOf(details->message_type()) : "", media ? textOf(media->file_type()) : "",
                             details ? textOf(details->conversation_type()) : "", message.isSentByMe());
}

ui::Size thumbnailSize(double w, double h, ThumbnailBounds bounds) {
    if (!(std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0)) return ui::Size{bounds.greatest, bounds.greatest};
    // The sender chooses the sides: a thin page (3 x 600) would leave a box under a point wide. The shape
    // is kept up to one side eight times the other (a 50 x 400 picture still gives 25 x 200).
    const double r = std::clamp(w / h, 1.0 / kMaxThumbnailAspect, kMaxThumbnailAspect);
    if (w < bounds.least || h < bounds.least) {
        if (w <= h) {
            w = bounds.least;
            h = bounds.least / r;
        } else {
            h = bounds.least;
            w = r * bounds.least;
        }
    }
    if (h > bounds.greatest || w > bounds.greatest) {
        if (w >= h) {
            w = bounds.greatest;
            h = bounds.greatest / r;
        } else {
            h = bounds.greatest;
            w = r * bounds.greatest;
        }
    }
    return ui::Size{w, h};
}

DeliveryMarks deliveryMarks(bool own, const std::string& status, bool readByAll) {
    DeliveryMarks marks;
    if (!own) return marks;
    if (status == MyHV_Message::kStatusSending) {
        marks.spinner = true;
    } else if (status == MyHV_Message::kStatusFailed) {
        marks.error = true;
    } else if (readByAll) {
        marks.check1 = marks.check2 = true;
    } else if (status == MyHV_Message::kStatusSent) {
        marks.check1 = true;
    }
    return marks;
}

DeliveryMarks deliveryMarks(const MyHV_Message& message) {
    return deliveryMarks(message.isSentByMe(), message.status(), message.isReadByAll());
}

std::string sizeLabelText(const std::string& fileSize) {
    return "  " + fileSize + "  ";
}

}  // namespace MyMessageCellRules
