#pragma once
// Fixtures of the media tests, all made at test time: pictures, a test-pattern
// clip, PDF documents (one locked with a password).
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QStandardPaths>
#include <string>

#include "platform/media/camera.h"
#include "platform/ui/image.h"

namespace media_testing {

inline bool writePicture(const std::string& path, int width, int height, const char* format = "PNG") {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(200, 40, 40));
    QPainter p(&image);
    p.fillRect(0, 0, width / 2, height / 2, QColor(20, 20, 220));
    p.end();
    return image.save(QString::fromStdString(path), format, 90);
}

// A PDF of `pages` A6 pages, each with its number written large.
inline void writePdf(const std::string& path, int pages) {
    QPdfWriter writer(QString::fromStdString(path));
    writer.setPageSize(QPageSize(QPageSize::A6));
    writer.setResolution(72);
    QPainter painter(&writer);
    for (int i = 0; i < pages; ++i) {
        if (i) writer.newPage();
        QFont font = painter.font();
        font.setPixelSize(60);
        painter.setFont(font);
        painter.drawText(QRect(0, 0, 200, 200), Qt::AlignCenter, QString::number(i + 1));
    }
}

// Encrypts with qpdf (AES-256); false when the tool is missing.
inline bool encryptPdf(const std::string& in, const std::string& out, const std::string& password) {
    QString tool = QStandardPaths::findExecutable("qpdf");
    if (tool.isEmpty()) return false;
    QProcess process;
    process.start(tool, {"--encrypt", QString::fromStdString(password), "owner-" + QString::fromStdString(password),
                         "256", "--", QString::fromStdString(in), QString::fromStdString(out)});
    return process.waitForFinished(30000) && process.exitCode() == 0;
}

}  // namespace media_testing
