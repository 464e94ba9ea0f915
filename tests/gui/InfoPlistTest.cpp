// The macOS bundle's Info.plist template, rendered the way the build renders it, must be a
// property list with the bundle's identity and the project version.

#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

// The top-level dict of a property list: key -> value text ("true"/"false" for booleans).
QMap<QString, QString> read_plist(const QString& path, QString* error)
{
    // Returns an empty map with error set when the file cannot be opened, so the caller's error
    // check fails before any key comparison.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open");
        return {};
    }
    QMap<QString, QString> out;
    QXmlStreamReader xml(&file);
    QString key;
    // Counts how deep the reader is in dict elements, so that only entries of the top-level dict
    // (depth 1) are recorded; a key inside a nested dict is read at depth 2 and skipped.
    int depth = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const QString name = xml.name().toString();
            if (name == QLatin1String("dict")) {
                ++depth;
            } else if (depth == 1 && name == QLatin1String("key")) {
                // The key is kept until its value element arrives; readElementText consumes the
                // element through its end tag.
                key = xml.readElementText();
            } else if (depth == 1 && (name == QLatin1String("true") || name == QLatin1String("false"))) {
                // A plist boolean is an empty true or false element, so the element name itself is
                // stored as the value.
                out.insert(key, name);
            } else if (depth == 1 && name == QLatin1String("string")) {
                // Only string values are taken; integers and other element kinds leave no entry.
                out.insert(key, xml.readElementText());
            }
        } else if (xml.isEndElement() && xml.name() == QLatin1String("dict")) {
            --depth;
        }
    }
    // A parse error is reported through error, while the map still holds what was read before it.
    if (xml.hasError()) {
        *error = xml.errorString();
    }
    return out;
}

} // namespace

class InfoPlistTest : public QObject
{
    Q_OBJECT
private slots:
    void rendered_template_is_a_valid_property_list()
    {
        QTemporaryDir dir;
        const QString out = dir.filePath(QStringLiteral("Info.plist"));
        QProcess cmake;
        // Runs cmake in script mode (-P) on the same renderer the build uses, passing the
        // template, output path, version and bundle id as -D definitions.
        cmake.start(QStringLiteral(CMAKE_COMMAND_PATH),
                    {QStringLiteral("-DTEMPLATE=" INFO_PLIST_TEMPLATE), QStringLiteral("-DOUTPUT=") + out,
                     QStringLiteral("-DPROJECT_VERSION=" SORVANTA_VERSION),
                     QStringLiteral("-DSORVANTA_BUNDLE_ID=" SORVANTA_BUNDLE_ID_SETTING), QStringLiteral("-P"),
                     QStringLiteral(INFO_PLIST_RENDERER)});
        // Fails if cmake does not finish within 30 s or exits with a nonzero code.
        QVERIFY(cmake.waitForFinished(30000));
        QCOMPARE(cmake.exitCode(), 0);

        QString error;
        const auto plist = read_plist(out, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(plist.value(QStringLiteral("CFBundleIdentifier")), QStringLiteral(SORVANTA_BUNDLE_ID_SETTING));
        // The short version string is expected as a fixed 1.0.0, while CFBundleVersion carries the
        // project version.
        QCOMPARE(plist.value(QStringLiteral("CFBundleShortVersionString")), QStringLiteral("1.0.0"));
        QCOMPARE(plist.value(QStringLiteral("CFBundleVersion")), QStringLiteral(SORVANTA_VERSION));
        QCOMPARE(plist.value(QStringLiteral("CFBundleExecutable")), QStringLiteral("sorvanta"));
        QCOMPARE(plist.value(QStringLiteral("CFBundlePackageType")), QStringLiteral("APPL"));
        QCOMPARE(plist.value(QStringLiteral("CFBundleIconFile")), QStringLiteral("sorvanta.icns"));
        QCOMPARE(plist.value(QStringLiteral("NSHighResolutionCapable")), QStringLiteral("true"));
        QFile raw(out);
        QVERIFY(raw.open(QIODevice::ReadOnly));
        // Reads the raw bytes, because read_plist keeps only top-level strings and booleans and
        // would not see a leftover marker anywhere else.
        QVERIFY(!raw.readAll().contains('@')); // every placeholder was filled
    }
};

QTEST_GUILESS_MAIN(InfoPlistTest)
#include "InfoPlistTest.moc"
