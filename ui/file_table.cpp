#include "ui/file_table.h"

#include <sys/stat.h>

#include <QAbstractTableModel>
#include <QDateTime>
#include <QDirIterator>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLocale>
#include <QPainter>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QTextOption>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "config/clock_text.h"
#include "config/encode_config.h"
#include "config/uri_escape.h"
#include "platform/trash.h"
#include "store/cavstorage.h"
#include "ui/action_sheet.h"
#include "ui/fonts.h"
#include "ui/thumbnailer.h"

namespace {
// The whole row at once, as it is drawn: each of the other roles builds the row again, with the
// file's attributes, the project's info block and lock read anew.
constexpr int kCellRole = Qt::UserRole;
}  // namespace

class FileTableModel : public QAbstractTableModel {
  public:
    explicit FileTableModel(FileTable* table) : QAbstractTableModel(table), table_(table) {}

    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : table_->numberOfRowsInTable();
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 1; }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= table_->numberOfRowsInTable()) return {};
        switch (role) {
            case Qt::DisplayRole:
                return table_->cellForRow(index.row()).title();
            case Qt::DecorationRole:
                return table_->cellForRow(index.row()).image();
            case Qt::FontRole:
                return table_->cellForRow(index.row()).myFont();
            case kCellRole:
                return QVariant::fromValue(table_->cellForRow(index.row()));
            case Qt::TextAlignmentRole:
                return int(Qt::AlignLeft | Qt::AlignVCenter);
            case Qt::BackgroundRole:
                if (index.row() == table_->markedRow()) return QColor(0xd6, 0xe4, 0xfa);
                return {};
            default:
                return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (section == 0 && orientation == Qt::Horizontal && role == Qt::DisplayRole)
            return QStringLiteral("Filename");
        return {};
    }

    void beginReset() { beginResetModel(); }
    void endReset() { endResetModel(); }
    void rowChanged(int row) { emit dataChanged(index(row, 0), index(row, 0)); }

  private:
    FileTable* table_;
};

namespace {

constexpr int kRowHeight = 60;  // the least a row takes: the picture and two lines of text
// The picture's place at the row's left: the shape of most pictures, and of the icon's box.
constexpr int kPictureLeft = 6;
constexpr QSize kPictureBox(64, 48);

// Where a row's title goes: right of the picture, a pixel in from the separators.
QRect titleArea(const QRect& row) {
    return row.adjusted(kPictureLeft + kPictureBox.width() + 8, 1, -4, -1);
}

QFont detailsFont() {
    return uiFont(12);
}

// A row's title as it is drawn in a given width: the name on as many lines as it needs (at word
// boundaries, or anywhere in a word longer than a line), what follows on one line, indented as far
// as the room allows and cut short only where its own text is wider, then the details on a line
// of their own, cut short likewise. Rows are as tall as this needs, so that no title reaches into
// the next row however narrow the list.
class RowTitle {
  public:
    RowTitle(const QString& title, const QFont& font, int width, const QString& details)
        : font_(font) {
        if (!details.isEmpty()) {
            const QFontMetrics small(detailsFont());
            details_ = small.elidedText(details, Qt::ElideRight, width);
            detailsHeight_ = int(std::ceil(QFontMetricsF(detailsFont()).height()));
        }
        const qsizetype feed = title.indexOf(QLatin1Char('\n'));
        name_.setText(feed < 0 ? title : title.left(feed));
        name_.setFont(font);
        QTextOption wrap;
        wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        name_.setTextOption(wrap);
        name_.beginLayout();
        qreal y = 0;
        for (QTextLine line = name_.createLine(); line.isValid(); line = name_.createLine()) {
            line.setLineWidth(width);
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        name_.endLayout();
        nameHeight_ = int(std::ceil(y));
        if (feed < 0) return;
        const QString rest = title.mid(feed + 1);
        const QString text = rest.trimmed();
        const QFontMetricsF metrics(font);
        const int indent = int(metrics.horizontalAdvance(rest.left(rest.indexOf(text))));
        // Whole pixels up, so that a text that fits is never cut for a fraction of one.
        restX_ = std::clamp(width - int(std::ceil(metrics.horizontalAdvance(text))), 0, indent);
        rest_ = metrics.elidedText(text, Qt::ElideRight, width - restX_);
        restHeight_ = int(std::ceil(QFontMetricsF(font).height()));
    }
    RowTitle(const RowTitle&) = delete;
    RowTitle& operator=(const RowTitle&) = delete;

    int height() const { return nameHeight_ + restHeight_ + detailsHeight_; }
    // Its place in a row: the title area's width, centred in its height.
    QRect placeIn(const QRect& row) const {
        const QRect area = titleArea(row);
        return QRect(area.left(), area.top() + std::max(0, (area.height() - height()) / 2),
                     area.width(), height());
    }
    void draw(QPainter* p, const QPoint& at) const {
        name_.draw(p, at);
        p->setFont(font_);
        p->drawText(at + QPoint(restX_, nameHeight_ + QFontMetrics(font_).ascent()), rest_);
        if (details_.isEmpty()) return;
        p->save();
        p->setFont(detailsFont());
        p->setPen(QColor(0x5f, 0x67, 0x75));
        p->drawText(
            at + QPoint(0, nameHeight_ + restHeight_ + QFontMetrics(detailsFont()).ascent()),
            details_);
        p->restore();
    }

  private:
    QFont font_;
    QTextLayout name_;
    int nameHeight_ = 0;
    QString rest_;
    int restX_ = 0;
    int restHeight_ = 0;
    QString details_;
    int detailsHeight_ = 0;
};

// Draws a row as the cell describes it: the icon at the left, the title beside it, and a
// separator line below.
class DeletableCellDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The picture fitted into its box at the row's left, with the kind's icon small at its
    // corner; until there is a picture (or when there is none), the icon alone in the box.
    static void drawPicture(QPainter* p, const QRect& r, const QPixmap& picture,
                            const QPixmap& icon) {
        const QRect box(
            QPoint(r.left() + kPictureLeft, r.top() + (r.height() - kPictureBox.height()) / 2),
            kPictureBox);
        if (picture.isNull()) {
            if (!icon.isNull())
                p->drawPixmap(QRect(box.center() - QPoint(15, 15), QSize(32, 32)), icon);
            return;
        }
        const QSize fitted = picture.size().scaled(kPictureBox, Qt::KeepAspectRatio);
        const QRect place(box.center() - QPoint(fitted.width() / 2, fitted.height() / 2), fitted);
        p->setRenderHint(QPainter::SmoothPixmapTransform);
        p->drawPixmap(place, picture);
        p->setPen(QColor(0, 0, 0, 60));
        p->drawRect(QRectF(place).adjusted(-0.5, -0.5, 0.5, 0.5));
        if (!icon.isNull())
            p->drawPixmap(QRect(place.bottomRight() - QPoint(13, 13), QSize(16, 16)), icon);
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const QRect r = option.rect;
        p->save();
        const QVariant background = index.data(Qt::BackgroundRole);
        p->fillRect(r, background.isValid() ? background.value<QColor>() : QColor(Qt::white));
        p->setPen(QColor(0xd9, 0xd9, 0xd9));
        p->drawLine(r.bottomLeft(), r.bottomRight());
        const DeletableCell cell = index.data(kCellRole).value<DeletableCell>();
        drawPicture(p, r, cell.thumbnail(), cell.image());
        const RowTitle title(cell.title(), cell.myFont(), titleArea(r).width(), cell.details());
        p->setFont(cell.myFont());
        p->setPen(Qt::black);
        p->setClipRect(titleArea(r));
        title.draw(p, title.placeIn(r).topLeft());
        p->setClipping(false);
        // The row the keys act on, once the keyboard has brought the list into focus.
        if (option.state & QStyle::State_HasFocus) {
            p->setPen(QPen(QColor(0x3b, 0x7d, 0xdd), 2));
            p->drawRect(QRectF(r).adjusted(1, 1, -1, -1));
        }
        p->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const int width = titleArea(option.rect).width();
        if (width <= 0) return QSize(option.rect.width(), kRowHeight);
        const DeletableCell cell = index.data(kCellRole).value<DeletableCell>();
        const RowTitle title(cell.title(), cell.myFont(), width, cell.details());
        // Two pixels of air above and below the text, beside the separators.
        return QSize(option.rect.width(), std::max(kRowHeight, title.height() + 6));
    }
};

const char kSecondLine[] = "\n              ";  // a line feed and 14 spaces

// How long a burst of changes in the folder (a movie renamed and its project's files deleted)
// may take before the list is read again, once.
constexpr int kSettleMsecs = 50;

bool isMovieName(const QString& name) {
    return name.endsWith(QLatin1String("mp4")) || name.endsWith(QLatin1String("m4v")) ||
           name.endsWith(QLatin1String("mov"));
}

bool isProjectName(const QString& name) {
    return name.endsWith(QLatin1String("proj"));
}

bool isPhotoName(const QString& name) {
    return name.endsWith(QLatin1String(".jpg")) || name.endsWith(QLatin1String(".jpeg"));
}

// What a file the library lists is to a person, for what it says of it.
QString kindOf(const QString& name) {
    return isPhotoName(name) ? QStringLiteral("photo") : QStringLiteral("movie");
}

// A size as the rows show it: "1023B", "1.50MB", with the unit changing only above 1000.00.
QString sizeText(std::optional<uint64_t> size) {
    char text[48];
    if (!size) return QStringLiteral("unkown");
    const uint64_t s = *size;
    if (s < 1024)
        std::snprintf(text, sizeof text, "%ldB", long(s));
    else if (s < 1024000)
        std::snprintf(text, sizeof text, "%.2fKB", double(s) / 1024);
    else if (s < 1024000000)
        std::snprintf(text, sizeof text, "%.2fMB", double(float(s) / 1024.0f / 1024.0f));
    else
        std::snprintf(text, sizeof text, "%.2fGB", double(float(s) / 1024.0f / 1024.0f / 1024.0f));
    return QString::fromUtf8(text);
}

// The entry's modification time, in nanoseconds since the epoch (a link's own when it leads
// nowhere); 0 when there is no entry.
int64_t modifiedTime(const QString& fullPath) {
    const QByteArray path = QFile::encodeName(fullPath);
    struct stat st;
    if (::stat(path.constData(), &st) != 0 && ::lstat(path.constData(), &st) != 0) return 0;
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::optional<uint64_t> fileSize(const QString& path) {
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
    return uint64_t(st.st_size);
}

}  // namespace

FileTable::FileTable(QWidget* parent)
    : QTableView(parent),
      model_(new FileTableModel(this)),
      watcher_(new QFileSystemWatcher(this)),
      thumbnailer_(new Thumbnailer(this)) {
    setModel(model_);
    horizontalHeader()->hide();
    horizontalHeader()->setStretchLastSection(true);
    verticalHeader()->hide();
    // Each row as tall as its title needs at the list's width.
    verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    verticalHeader()->setDefaultSectionSize(kRowHeight);
    setShowGrid(false);
    setWordWrap(true);
    setTextElideMode(Qt::ElideNone);
    setIconSize(QSize(32, 32));
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab brings the list into focus, a click does not: the focus mark is for the keyboard.
    setFocusPolicy(Qt::TabFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFrameShape(QFrame::NoFrame);
    setStyleSheet(QStringLiteral("QTableView { background: white; color: black; }"));
    setItemDelegate(new DeletableCellDelegate(this));

    font_ = uiFont(16);
    font2_ = uiFont(17, true);

    connect(this, &QTableView::clicked, this,
            [this](const QModelIndex& index) { tableRowSelected(index.row()); });
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &FileTable::scheduleReload);
    connect(thumbnailer_, &Thumbnailer::ready, this, [this](const QString& path) {
        const QString name = QDir(path_).relativeFilePath(path);
        if (const qsizetype row = fileList_.indexOf(name); row >= 0) model_->rowChanged(int(row));
    });

    emptyLabel_ = new QLabel(
        QStringLiteral("No recordings yet. Press Record to make your first movie."), viewport());
    emptyLabel_->setObjectName(QStringLiteral("emptyLibrary"));
    emptyLabel_->setFont(uiFont(16));
    emptyLabel_->setStyleSheet(QStringLiteral("color: #7b8494; background: transparent;"));
    emptyLabel_->setAlignment(Qt::AlignCenter);
    emptyLabel_->setWordWrap(true);
}

FileTable::~FileTable() = default;

void FileTable::setPath(const QString& path) {
    path_ = path;
    while (path_.size() > 1 && path_.endsWith(QLatin1Char('/'))) path_.chop(1);
    followFolders({path_});
}

void FileTable::followFolders(const QStringList& folders) {
    const QStringList followed = watcher_->directories();
    for (const QString& folder : followed)
        if (!folders.contains(folder)) watcher_->removePath(folder);
    for (const QString& folder : folders)
        if (!followed.contains(folder) && QFileInfo(folder).isDir()) watcher_->addPath(folder);
}

void FileTable::scheduleReload() {
    if (reloadScheduled_) return;
    reloadScheduled_ = true;
    QTimer::singleShot(kSettleMsecs, this, [this] {
        reloadScheduled_ = false;
        reloadData();
    });
}

void FileTable::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    // The label is a child of the viewport outside any layout, so it is refitted here with 24
    // pixels free on each side.
    emptyLabel_->setGeometry(viewport()->rect().adjusted(24, 0, -24, 0));
}

int64_t FileTable::recordingTime(const QString& name, const QString& fullPath) {
    // The names the program gives carry the local date and time the recording began (a movie
    // made from a project takes the project's), and a count when a second had two. The name
    // outlives a copy and a project folder's changes; a name the user typed does not have it, but a
    // rename keeps the file's modification time.
    static const QRegularExpression stamp(
        QStringLiteral(R"(^Cam-(\d{4})-(\d{2})-(\d{2}) (\d{2})-(\d{2})-(\d{2})(?:-(\d{1,6}))?\.)"));
    const QRegularExpressionMatch m = stamp.match(QFileInfo(name).fileName());
    if (m.hasMatch()) {
        const QDateTime when(
            QDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()),
            QTime(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt()));
        if (when.isValid()) return when.toSecsSinceEpoch() * 1000000000 + m.captured(7).toInt();
    }
    return modifiedTime(fullPath);
}

void FileTable::reloadData() {
    if (!QFileInfo::exists(path_)) return;
    const QStringList before = fileList_;
    const bool listedBefore = listed_;
    model_->beginReset();
    fileList_.clear();
    QStringList folders{path_};
    struct Entry {
        QString name;
        int64_t time;
    };
    std::vector<Entry> entries;
    QDirIterator walk(path_, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    const QDir base(path_);
    while (walk.hasNext()) {
        const QString full = walk.next();
        const QString name = base.relativeFilePath(full);
        if (isMovieName(name) || isPhotoName(name) || isProjectName(name))
            entries.push_back({name, recordingTime(name, full)});
        // A project's insides change as it is written; only its coming and going is listed.
        const QFileInfo& entry = walk.fileInfo();
        const QStringList steps = name.split(QLatin1Char('/'));
        if (entry.isDir() && !entry.isSymLink() &&
            std::none_of(steps.cbegin(), steps.cend(), isProjectName))
            folders.append(full);
    }
    followFolders(folders);
    // Newest first; the name settles ties, so the order does not change from one reload to the
    // next.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.time != b.time ? a.time > b.time : a.name < b.name;
    });
    for (const Entry& e : entries) fileList_.append(e.name);
    listed_ = true;
    selectedRow_ = selected_.isEmpty() ? -1 : int(fileList_.indexOf(selected_));

    // The newest of the rows this reload brought in; the first listing brings in nothing.
    if (listedBefore) {
        const auto added =
            std::find_if(fileList_.cbegin(), fileList_.cend(),
                         [&](const QString& name) { return !before.contains(name); });
        if (added != fileList_.cend()) marked_ = *added;
    }
    if (!fileList_.contains(marked_)) marked_.clear();
    model_->endReset();
    emptyLabel_->setVisible(fileList_.isEmpty());
    if (const int row = markedRow(); row >= 0) {
        // The rows must be laid out for the scroll to land on the row.
        executeDelayedItemsLayout();
        scrollTo(model_->index(row, 0));
    }
}

QString FileTable::fullPath(int row) const {
    return row >= 0 && row < fileList_.size() ? path_ + QLatin1Char('/') + fileList_[row]
                                              : QString();
}

QRect FileTable::titleRect(int row) const {
    const QRect place = visualRect(model_->index(row, 0));
    if (row < 0 || row >= fileList_.size() || !place.isValid()) return {};
    const DeletableCell cell = cellForRow(row);
    return RowTitle(cell.title(), cell.myFont(), titleArea(place).width(), cell.details())
        .placeIn(place);
}

QString FileTable::selectedPath() const {
    return selected_.isEmpty() ? QString() : path_ + QLatin1Char('/') + selected_;
}

QString FileTable::movieRowTitle(const QString& name, std::optional<uint64_t> size) {
    return name + QString::fromUtf8(kSecondLine) + QStringLiteral("size: ") + sizeText(size) +
           QStringLiteral(", type: ") + QFileInfo(name).suffix();
}

QString FileTable::rowDetails(std::optional<double> seconds, int64_t recorded,
                              std::optional<uint64_t> projectBytes, const QDateTime& now) {
    QStringList parts;
    if (seconds) parts << QString::fromStdString(clockText(int64_t(std::llround(*seconds))));
    if (recorded > 0) {
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(recorded / 1000000);
        const QLocale locale;
        // The locale's short time, to the minute.
        const QString time = locale.toString(
            when.time(), locale.timeFormat(QLocale::ShortFormat)
                             .remove(QRegularExpression(QStringLiteral("[:.]ss?"))));
        // As file managers date what is recent: the day by name, then the date without the
        // year while it is this year's.
        if (when.date() == now.date())
            parts << QStringLiteral("Today, %1").arg(time);
        else if (when.date() == now.date().addDays(-1))
            parts << QStringLiteral("Yesterday, %1").arg(time);
        else if (when.date().year() == now.date().year())
            parts << QStringLiteral("%1, %2").arg(
                locale.toString(when.date(), QStringLiteral("d MMM")), time);
        else
            parts << locale.toString(when.date(), QStringLiteral("d MMM yyyy"));
    }
    if (projectBytes) parts << sizeText(projectBytes);
    return parts.join(QStringLiteral(" \u00b7 "));
}

// Tells how far the encoding has got: the read position from the info block over the sound's byte
// count, so 250 of 1000 gives "25.00%".
QString FileTable::projectRowTitle(const QString& name, const QString& projectPath) {
    int64_t audioSize = 0;
    int32_t readPos = 0;
    const QByteArray dir = QFile::encodeName(projectPath);
    // Sizes and the info block only: a named pipe in a file's place must not hold the list up.
    audioSize = CAVStorage_SoundBytes(dir.constData());
    // An info block cut short says nothing about the encoding position.
    CAVStorageInfo info;
    // A failed read sets the size to 0, which keeps it out of the percentage and its division and
    // leads to one of the two other texts.
    if (CAVStorage_ReadInfoBlock(dir.constData(), &info, true))
        readPos = info.audioReadPos;
    else
        audioSize = 0;
    char line[96];
    if (audioSize <= 0 && CAVStorage_HoldsNothing(dir.constData()))
        std::snprintf(line, sizeof line, "%sEmpty: nothing was recorded", kSecondLine);
    else if (audioSize <= 0)
        std::snprintf(line, sizeof line, "%sUncompleted video", kSecondLine);
    else
        std::snprintf(line, sizeof line, "%sCompressed data: %.2f%%", kSecondLine,
                      readPos * 100.0 / double(audioSize));
    return name + QString::fromUtf8(line);
}

DeletableCell FileTable::cellForRow(int row) const {
    DeletableCell cell;
    cell.setTable(const_cast<FileTable*>(this));
    if (row < 0 || row >= fileList_.size()) return cell;
    const QString& name = fileList_[row];
    const QString path = fullPath(row);
    const bool movie = isMovieName(name);
    const bool photo = isPhotoName(name);
    if (movie || photo) {
        cell.setTitle(movieRowTitle(name, fileSize(path)));
        cell.setMyFont(font_);
        cell.setImage(QPixmap(QStringLiteral(":/green32.png")));
    } else if (busyCheck_ && busyCheck_(path)) {
        cell.setTitle(name + QString::fromUtf8(kSecondLine) +
                      QStringLiteral("In use by a recording or an encoding"));
        cell.setImage(QPixmap(QStringLiteral(":/red32.png")));
        cell.setMyFont(font2_);
    } else {
        cell.setTitle(projectRowTitle(name, path));
        cell.setImage(QPixmap(QStringLiteral(":/red32.png")));
        cell.setMyFont(font2_);
    }
    const Thumbnailer::Kind kind = movie   ? Thumbnailer::Kind::Movie
                                   : photo ? Thumbnailer::Kind::Photo
                                           : Thumbnailer::Kind::Project;
    const Thumbnailer::Entry& known = thumbnailer_->lookup(path, modifiedTime(path), kind);
    cell.setThumbnail(known.picture);
    const QByteArray folder = QFile::encodeName(path);
    std::optional<double> seconds = known.seconds;
    std::optional<uint64_t> bytes;
    if (kind == Thumbnailer::Kind::Project) {
        seconds = double(CAVStorage_SoundBytes(folder.constData())) / kStoredSoundBytesPerSecond;
        bytes = uint64_t(CAVStorage_Bytes(folder.constData()));
    }
    cell.setDetails(
        rowDetails(seconds, recordingTime(name, path), bytes, QDateTime::currentDateTime()));
    return cell;
}

QByteArray FileTable::mailRequestFor(const QString& path) {
    // Not only spaces: '&', '?', '#' and '%' in a file name would otherwise change the request.
    return QByteArray("mailto:?attachment=") +
           QByteArray::fromStdString(uriEscaped(path.toUtf8().toStdString()));
}

QString FileTable::projectGoneMessage(const QString& projectPath) {
    const QFileInfo project(projectPath);
    const QString movie =
        QString::fromStdString(nameAfter(project.fileName().toStdString(), "mp4"));
    if (QFileInfo::exists(project.dir().filePath(movie)))
        return QStringLiteral("The project was encoded by another program: its movie is \"%1\".")
            .arg(movie);
    return QStringLiteral("The project is gone: another program deleted it.");
}

// Dismissed sheets live on until the event loop deletes them, so being non-null is not enough to
// count as open.
ActionSheet* FileTable::visibleSheet() const {
    for (ActionSheet* s :
         {sheetContent_.data(), sheetProceed_.data(), sheetDelete_.data(), sheetRename_.data()})
        if (s && !s->isDismissed() && s->isVisible()) return s;
    return nullptr;
}

void FileTable::tableRowSelected(int row) {
    if (row < 0 || row >= fileList_.size()) return;
    selectedRow_ = row;
    selected_ = fileList_[row];
    // The user has found what was new and turns to a row.
    if (!marked_.isEmpty()) {
        marked_.clear();
        viewport()->update();
    }
    const QString& name = fileList_[row];
    if (name.endsWith(QLatin1String("mp4")) || isPhotoName(name))
        showMovieSheet();
    else if (isProjectName(name)) {
        // Listed a moment ago, and encoded or deleted since by another program.
        if (!QFileInfo(fullPath(row)).isDir()) {
            emit userToBeTold(projectGoneMessage(fullPath(row)));
            reloadData();
            return;
        }
        if (tellIfInUse(row)) {
            reloadData();
            return;
        }
        showProjectSheet();
    }
}

void FileTable::listenTo(ActionSheet* sheet) {
    connect(sheet, &ActionSheet::buttonClicked, this,
            [this, sheet](int n) { alertSheetButtonClicked(sheet, n); });
}

ActionSheet* FileTable::makeSheet(const QString& title, const QStringList& buttons) {
    auto* sheet = new ActionSheet(this);
    sheet->setTitle(title);
    int last = 0;
    for (const QString& button : buttons) last = sheet->addButtonWithTitle(button);
    sheet->setDestructiveButton(last);
    sheet->setCancelButton(last);
    listenTo(sheet);
    return sheet;
}

void FileTable::showMovieSheet() {
    // A photo's sheet is a movie's, viewed where a movie is played.
    const bool photo = isPhotoName(selected_);
    sheetContent_ = makeSheet(
        photo ? QStringLiteral("With this photo") : QStringLiteral("With this video"),
        {photo ? QStringLiteral("View") : QStringLiteral("Playback"),
         QStringLiteral("Send by email"), QStringLiteral("Rename"), QStringLiteral("Delete"),
         QStringLiteral("Show in folder"), QStringLiteral("Dismiss")});
    sheetContent_->presentSheet();
}

void FileTable::showProjectSheet() {
    sheetProceed_ = makeSheet(QStringLiteral("With this uncompleted video"),
                              {QStringLiteral("Re-encoding"), QStringLiteral("Finish the rest"),
                               QStringLiteral("Delete"), QStringLiteral("Dismiss")});
    sheetProceed_->presentSheet();
}

void FileTable::showDeleteSheet(const QString& trashRefused) {
    auto* sheet = new ActionSheet(this);
    sheet->setTitle(QStringLiteral("Please confirm"));
    // The sheet names what goes, and the one button that makes it go looks it.
    const QString name = QFileInfo(selected_).fileName();
    deleteForGood_ = !trashRefused.isEmpty();
    sheet->setBodyText(
        deleteForGood_
            ? QStringLiteral("\u201c%1\u201d cannot be moved to the Trash: %2. Delete it for good?")
                  .arg(name, trashRefused)
            : QStringLiteral("\u201c%1\u201d will be moved to the Trash.").arg(name));
    sheet->setDestructiveButton(sheet->addButtonWithTitle(QStringLiteral("Delete")));
    sheet->setCancelButton(sheet->addButtonWithTitle(QStringLiteral("Cancel")));
    listenTo(sheet);
    sheetDelete_ = sheet;
    sheet->presentSheet();
}

void FileTable::showRenameSheet() {
    auto* sheet = new ActionSheet(this);
    sheet->setDimsBackground(false);
    sheet->addTextFieldWithValue(selected_, QStringLiteral("New name here"));
    sheet->setDefaultButton(sheet->addButtonWithTitle(QStringLiteral("OK")));
    sheet->setCancelButton(sheet->addButtonWithTitle(QStringLiteral("Cancel")));
    listenTo(sheet);
    sheetRename_ = sheet;
    sheet->popup();
}

void FileTable::keyPressEvent(QKeyEvent* event) {
    const int row = currentIndex().isValid() ? currentIndex().row() : -1;
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            tableRowSelected(row);
            return;
        case Qt::Key_Delete:
            askToDelete(row);
            return;
        default:
            QTableView::keyPressEvent(event);  // the arrows, Home, End, Page Up and Down
    }
}

void FileTable::focusInEvent(QFocusEvent* event) {
    if (!currentIndex().isValid() && model_->rowCount(QModelIndex()) > 0)
        setCurrentIndex(model_->index(0, 0));
    QTableView::focusInEvent(event);
}

void FileTable::askToDelete(int row) {
    if (row < 0 || row >= fileList_.size()) return;
    selectedRow_ = row;
    selected_ = fileList_[row];
    if (!tellIfInUse(row)) showDeleteSheet();
}

bool FileTable::tellIfInUse(int row) {
    // Nothing may encode or delete what a recording or an encoding is using.
    if (!isProjectName(fileList_.value(row)) || !busyCheck_ || !busyCheck_(fullPath(row)))
        return false;
    emit userToBeTold(
        QStringLiteral("This project is being recorded or encoded; it can be encoded or deleted "
                       "once that has ended."));
    return true;
}

void FileTable::alertSheetButtonClicked(ActionSheet* sheet, int button) {
    const QString path = selectedPath();
    if (sheet == sheetContent_) {
        switch (button) {
            case 1:
                sheet->dismiss();
                if (isPhotoName(selected_))
                    emit viewPhotoAsked(path);
                else
                    emit playMovieAsked(path);
                break;
            case 2: {
                const QUrl url = QUrl::fromEncoded(mailRequestFor(path), QUrl::StrictMode);
                if (url.isValid() && openUrl_ && !openUrl_(url))
                    emit userToBeTold(
                        QStringLiteral("No mail program took the %1: it was not sent.")
                            .arg(kindOf(selected_)));
                sheet->dismiss();
                break;
            }
            case 3:
                sheet->dismiss();
                showRenameSheet();
                break;
            case 4:
                sheet->dismiss();
                showDeleteSheet();
                break;
            case 5:
                sheet->dismiss();
                emit showInFolderAsked(path);
                break;
            default:
                sheet->dismiss();
                break;
        }
    } else if (sheet == sheetProceed_) {
        sheet->dismiss();
        if (button == 1)
            emit encodingAsked(path, 1);
        else if (button == 2)
            emit encodingAsked(path, 0);
        else if (button == 3)
            showDeleteSheet();  // a recording is deleted only when confirmed
    } else if (sheet == sheetDelete_) {
        sheet->dismiss();
        if (button != 1) return;
        if (deleteForGood_)
            deleteSelectedForGood();
        else
            moveSelectedToTrash();
    } else if (sheet == sheetRename_) {
        const QLineEdit* field = sheet->textFieldAtIndex(0);
        const QString newName = field ? field->text() : QString();
        sheet->dismiss();
        if (button == 1) applyRename(newName);
    }
}

void FileTable::moveSelectedToTrash() {
    const QString path = selectedPath();
    const std::string target = QFile::encodeName(path).toStdString();
    auto toTrash = [&target](std::string* why) { return moveToTrash(target, nullptr, why); };
    std::string why;
    // A project goes only while nothing records or encodes in it, and is held meanwhile.
    const bool moved = isProjectName(selected_)
                           ? CAVStorage_MoveProject(target.c_str(), toTrash, &why)
                           : toTrash(&why);
    if (moved) {
        reloadData();
        return;
    }
    if (!QFileInfo(path).exists() && !QFileInfo(path).isSymLink()) {
        emit userToBeTold(isProjectName(selected_) ? projectGoneMessage(path)
                                                   : QStringLiteral("The %1 is gone: another "
                                                                    "program moved or deleted it.")
                                                         .arg(kindOf(selected_)));
        reloadData();
    } else if (isProjectName(selected_) && CAVStorage_IsBusy(target.c_str())) {
        tellIfInUse(selectedRow_);
    } else {
        showDeleteSheet(QString::fromStdString(why));
    }
}

void FileTable::deleteSelectedForGood() {
    const QString path = selectedPath();
    if (isProjectName(selected_)) {
        emit projectRemovalAsked(path);
    } else if (::unlink(QFile::encodeName(path).constData()) == 0) {
        reloadData();
    } else {
        emit userToBeTold(
            QStringLiteral("The %1 could not be deleted: %2.")
                .arg(kindOf(selected_), QString::fromLocal8Bit(std::strerror(errno))));
    }
}

void FileTable::applyRename(const QString& wanted) {
    auto refuse = [this](const QString& why) {
        emit userToBeTold(
            QStringLiteral("The %1 was not renamed: %2.").arg(kindOf(selected_), why));
    };
    // Only a plain name inside the media directory: anything else would move the movie
    // elsewhere, and a name the library does not list as a movie would hide it.
    if (wanted.isEmpty() || wanted == QLatin1String(".") || wanted == QLatin1String("..") ||
        wanted.contains(QLatin1Char('/')) || wanted.contains(QChar(0)))
        return refuse(QStringLiteral("the name is not allowed"));
    if (wanted.startsWith(QLatin1Char('.')))
        return refuse(QStringLiteral("a name starting with a dot would hide it"));
    if (isProjectName(wanted))
        return refuse(QStringLiteral("a name ending in \"proj\" belongs to projects"));
    const QString oldPath = selectedPath();
    if (oldPath.isEmpty()) return;
    // A movie keeps its kind: a name without its extension gets it.
    const QString suffix = QLatin1Char('.') + QFileInfo(oldPath).suffix();
    const QString newName = wanted.endsWith(suffix) ? wanted : wanted + suffix;
    const QByteArray target = QFile::encodeName(path_ + QLatin1Char('/') + newName);
    struct stat st;
    // Never over another file: it would be lost.
    if (::lstat(target.constData(), &st) == 0)
        return refuse(QStringLiteral("\"%1\" is in use").arg(newName));
    if (std::rename(QFile::encodeName(oldPath).constData(), target.constData()) != 0)
        return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    reloadData();
}
