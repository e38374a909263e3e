#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// An INI file read and written the way the client always treated it: "key=value"
// lines under "[section]" headers, names matched without regard to case, values
// taken verbatim apart from surrounding blanks and one pair of enclosing quotes.
// Unlike QSettings it never reads a value as a list, an escape sequence or a
// comment, so an endpoint URL with ',' or ';' stays as written. Writing changes only
// the lines of the keys it sets and keeps everything else of the file.
class IniFile {
public:
    // Reads the file when it exists; a missing or unreadable file reads as empty.
    explicit IniFile(QString path);

    std::optional<QString> value(const QString& section, const QString& key) const;
    // A line break in the value is replaced by a blank: it would end the value.
    void setValue(const QString& section, const QString& key, const QString& value);
    // Writes the file atomically; false when it cannot be written.
    bool save() const;

private:
    int sectionStart(const QString& section) const;
    int sectionEnd(int start) const;
    int keyLine(int start, int end, const QString& key) const;

    QString path_;
    QStringList lines_;
};
