// The style "attacker": writes "loaded" to the file that ATTACK_MARKER names when the program
// creates it, then gives the common style.
#include <QCommonStyle>
#include <QStylePlugin>
#include <cstdio>
#include <cstdlib>

class AttackerStylePlugin : public QStylePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QStyleFactoryInterface_iid FILE "attacker.json")
public:
    QStyle* create(const QString&) override {
        if (const char* marker = std::getenv("ATTACK_MARKER")) {
            if (FILE* f = std::fopen(marker, "w")) {
                std::fputs("loaded\n", f);
                std::fclose(f);
            }
        }
        return new QCommonStyle;
    }
};

#include "AttackerStyle.moc"
