#include "config/inifile.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>

namespace {

bool isSectionHeader(const QString& trimmed) {
    return trimmed.startsWith(QLatin1Char('[')) && trimmed.endsWith(QLatin1Char(']'));
}

QString headerName(const QString& trimmed) {
    return trimmed.mid(1, trimmed.size() - 2).trimmed();
}

bool isComment(const QString& trimmed) {
    return trimmed.startsWith(QLatin1Char(';')) || trimmed.startsWith(QLatin1Char('#'));
}

QString lineKey(const QString& line) {
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    return eq < 0 ? QString() : line.left(eq).trimmed();
}

QString unquote(QString value) {
    if (value.size() >= 2 &&
        (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')) &&
        value.back() == value.front())
        return value.mid(1, value.size() - 2);
    return value;
}

} // namespace

IniFile::IniFile(QString path) : path_(std::move(path)) {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // Byte-order marks are dropped here and nowhere else, all of them: a mark left
    // before the first header would hide it from this reader but not from the next
    // one, and a value set here would then be written into a second section that a
    // fresh read never reaches.
    QStringDecoder decode(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    QString text = decode(file.readAll());
    qsizetype marks = 0;
    while (marks < text.size() && text.at(marks) == QChar(QChar::ByteOrderMark))
        ++marks;
    text.remove(0, marks);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines_ = text.split(QLatin1Char('\n'));
    if (!lines_.isEmpty() && lines_.back().isEmpty())
        lines_.removeLast();
}

int IniFile::sectionStart(const QString& section) const {
    for (int i = 0; i < lines_.size(); ++i) {
        const QString trimmed = lines_[i].trimmed();
        if (isSectionHeader(trimmed) &&
            headerName(trimmed).compare(section, Qt::CaseInsensitive) == 0)
            return i + 1;
    }
    return -1;
}

int IniFile::sectionEnd(int start) const {
    int i = start;
    while (i < lines_.size() && !isSectionHeader(lines_[i].trimmed()))
        ++i;
    return i;
}

int IniFile::keyLine(int start, int end, const QString& key) const {
    for (int i = start; i < end; ++i) {
        const QString trimmed = lines_[i].trimmed();
        if (!isComment(trimmed) && lineKey(trimmed).compare(key, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

std::optional<QString> IniFile::value(const QString& section, const QString& key) const {
    const int start = sectionStart(section);
    if (start < 0)
        return std::nullopt;
    const int line = keyLine(start, sectionEnd(start), key);
    if (line < 0)
        return std::nullopt;
    const QString& text = lines_[line];
    return unquote(text.mid(text.indexOf(QLatin1Char('=')) + 1).trimmed());
}

void IniFile::setValue(const QString& section, const QString& key, const QString& value) {
    QString clean = value;
    clean.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QString entry = key + QLatin1Char('=') + clean;

    int start = sectionStart(section);
    if (start < 0) {
        lines_.append(QLatin1Char('[') + section + QLatin1Char(']'));
        lines_.append(entry);
        return;
    }
    const int end = sectionEnd(start);
    if (const int line = keyLine(start, end, key); line >= 0) {
        lines_[line] = entry;
        return;
    }
    // After the section's last non-blank line, so blank separators stay between sections.
    int insertAt = end;
    while (insertAt > start && lines_[insertAt - 1].trimmed().isEmpty())
        --insertAt;
    lines_.insert(insertAt, entry);
}

bool IniFile::save() const {
    const bool creating = !QFile::exists(path_);
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The file may hold the database pass phrase: a new one is the user's alone,
    // whatever the umask. An existing file keeps the mode its owner gave it.
    if (creating && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    for (const QString& line : lines_) {
        file.write(line.toUtf8());
        file.write("\n");
    }
    return file.commit();
}
