// A style plug-in of the key "telvopayload": loading it is all it does (Marker.c).
#include <QStylePlugin>

class StylePayload : public QStylePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QStyleFactoryInterface" FILE "StylePayload.json")
public:
    QStyle* create(const QString&) override { return nullptr; }
};

#include "StylePayload.moc"
