// Pictures of the window, drawn from our SVG resources at the size asked for.
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QString>

namespace nuvar {

// Makes the resources of the application library available (a static library's resources are
// not registered by themselves).
void InitAppResources();

// The SVG resource at that size; grey (lightened grey scale, transparency kept) when asked.
QPixmap RenderPicture(const QString& path, QSize size, bool grey = false);

class TPicture : public QLabel {
    Q_OBJECT
public:
    TPicture(const QString& objectName, QSize size, QWidget* parent = nullptr);
    void SetSource(const QString& path);
    QString Source() const { return fPath; }

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* e) override;

private:
    QString fPath;
    QSize fSize;
};

} // namespace nuvar
