/*
 * Turns a table of package credits compiled into the program into the list that QML reads. The
 * constructor copies the table once into licenses_ and gives each entry a random id; licenseRows()
 * later converts those entries into maps. Because the ids are made in the constructor and not
 * during a read, repeated reads of one object return the same ids, while a second object gets its
 * own.
 */
#include "app/core/Acknowledgements.hpp"

#include "platform/system/Uuid.hpp"

#include <QVariantMap>

namespace sorabeni {
namespace {

// Plain pointers to literals let the whole table be constexpr; the conversion to QString and QUrl
// waits for the constructor. A field left out of an entry still compiles: it becomes a null
// pointer, which fromUtf8 turns into an empty string.
struct Row {
    const char* name;
    const char* copyright;
    const char* licenseName;
    const char* url;
};

// Shared by several rows together with the address below, so an edit to either one changes all of
// those rows.
constexpr const char* kLgpl21 = "GNU Lesser General Public License 2.1 or later";
constexpr const char* kLgpl21Url = "https://www.gnu.org/licenses/old-licenses/lgpl-2.1.html";

// Direct link dependencies first (CMake's link lines), then what the windows draw with.
constexpr Row kRows[] = {
    {"Qt 6 (Core / GUI / QML / Quick / Quick Controls / Network / D-Bus / SVG)",
     "Copyright (C) The Qt Company Ltd. and other contributors", "GNU Lesser General Public License 3.0",
     "https://www.gnu.org/licenses/lgpl-3.0.html"},
    {"ICU", "Copyright © 1991-2022 Unicode, Inc. and others", "Unicode License",
     "https://github.com/unicode-org/icu/blob/main/LICENSE"},
    // Debian builds these libraries with FFmpeg's optional GPL parts, so the binaries the program
    // links are under the GPL.
    {"FFmpeg libavformat / libavcodec / libavutil / libswresample",
     "Copyright (C) 2000-2022 the FFmpeg developers",
     "GNU General Public License 2.0 or later (Debian's build; FFmpeg's own code is LGPL 2.1 or later)",
     "https://www.gnu.org/licenses/old-licenses/gpl-2.0.html"},
    {"OpenBLAS", "Copyright (c) 2011-2022, The OpenBLAS Project", "BSD 3-Clause License",
     "https://github.com/OpenMathLib/OpenBLAS/blob/develop/LICENSE"},
    {"libcurl", "Copyright (c) 1996-2022, Daniel Stenberg, <daniel@haxx.se>, and many contributors",
     "curl License", "https://curl.se/docs/copyright.html"},
    {"PulseAudio (libpulse)",
     "Copyright (C) 2004-2009 Lennart Poettering, (C) 2006-2007 Pierre Ossman and others", kLgpl21,
     kLgpl21Url},
    {"libsndfile", "Copyright (C) 1999-2022 Erik de Castro Lopo and others", kLgpl21, kLgpl21Url},
    {"libsoxr", "Copyright (c) 2007-2013 Rob Sykes and others", kLgpl21, kLgpl21Url},
    {"KISS FFT", "Copyright (c) 2003-2022 Mark Borgerding", "BSD 3-Clause License",
     "https://github.com/mborgerding/kissfft/blob/master/COPYING"},
    {"JSON for Modern C++", "Copyright (c) 2013-2022 Niels Lohmann", "MIT License",
     "https://github.com/nlohmann/json/blob/develop/LICENSE.MIT"},
    {"GLib (GIO)", "Copyright (C) 1995-2022 the GLib authors and others", kLgpl21, kLgpl21Url},
    {"libsystemd", "Copyright 2008-2022 the systemd contributors", kLgpl21, kLgpl21Url},
    {"zlib", "Copyright (C) 1995-2022 Jean-loup Gailly and Mark Adler", "zlib License",
     "https://zlib.net/zlib_license.html"},
    {"Adwaita icon theme", "Copyright GNOME Project",
     "Creative Commons Attribution-Share Alike 3.0 United States, or GNU LGPL 3.0",
     "https://creativecommons.org/licenses/by-sa/3.0/us/"},
    {"Noto Sans CJK JP", "Copyright 2014-2021 Adobe (http://www.adobe.com/)", "SIL Open Font License 1.1",
     "https://openfontlicense.org/open-font-license-official-text/"},
};

} // namespace

Acknowledgements::Acknowledgements(QObject* parent) : QObject(parent) {
    for (const Row& row : kRows) {
        // Designated initializers have to follow the order in which License declares its fields,
        // so reordering that struct breaks this statement at compile time. The texts go through
        // fromUtf8 because some hold non-ASCII characters: "©" is two bytes in UTF-8 and would
        // become two wrong characters if read as Latin-1.
        licenses_.push_back({.id = QString::fromStdString(platform::system::Uuid::random().uuidString()),
                             .name = QString::fromUtf8(row.name),
                             .copyright = QString::fromUtf8(row.copyright),
                             .licenseName = QString::fromUtf8(row.licenseName),
                             .url = QUrl(QString::fromUtf8(row.url))});
    }
}

// Builds a new list on every call. The property can be CONSTANT because licenses_ is filled in the
// constructor and not changed afterwards.
QVariantList Acknowledgements::licenseRows() const {
    QVariantList rows;
    for (const License& license : licenses_) {
        // The keys are what QML looks up by name, and a misspelt one gives undefined there, not a
        // build error. Each map is appended as one element, so index i here matches licenses_[i].
        rows.append(QVariantMap{{QStringLiteral("id"), license.id},
                                {QStringLiteral("name"), license.name},
                                {QStringLiteral("copyright"), license.copyright},
                                {QStringLiteral("licenseName"), license.licenseName},
                                {QStringLiteral("url"), license.url}});
    }
    return rows;
}

} // namespace sorabeni
