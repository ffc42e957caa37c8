/*
 * Holds decoded frames and makes the pixels of deferred ones on demand. A request for pixels goes
 * from the image to the buffer's makePixels, which decodes into the buffer's own memory, while
 * decodeInto writes to the caller's memory and leaves the buffer deferred. Both paths go through
 * decodeOnce, so they share one failure flag, which defer clears when the buffer takes its next
 * frame.
 */
#include "PixelBuffer.h"

// Rows are padded to a multiple of 64 bytes: a width of 1001 needs 4004 bytes and gets a stride of
// 4032.
CVPixelBuffer::CVPixelBuffer(int width, int height, bool allocate)
    : mWidth(width), mHeight(height), mStride(((width * 4) + 63) & ~63),
      mPixels(allocate ? size_t(mStride) * size_t(height) : 0),
      mClean(CGRectMake(0, 0, float(width), float(height)))
{
}

void CVPixelBuffer::defer(std::shared_ptr<CVFrameDecoder> decoder, const uint8_t* bytes,
                          size_t size)
{
  mDecoder = std::move(decoder);
  mBytes.assign(bytes, bytes + size); // the capacity stays with the pooled buffer
  mMade = false;
  mFailed = false;
}

bool CVPixelBuffer::decodeOnce(uint8_t* dst, int stride)
{
  if (mFailed)
    return false;
  if (mDecoder->decode(mBytes, mWidth, mHeight, dst, stride))
    return true;
  mFailed = true;
  mDecoder->failed();
  return false;
}

bool CVPixelBuffer::decodeInto(uint8_t* dst, int stride)
{
  return deferred() && decodeOnce(dst, stride);
}

bool CVPixelBuffer::makePixels()
{
  if (!deferred())
    return !mFailed;
  if (mPixels.empty())
    mPixels.resize(size_t(mStride) * size_t(mHeight));
  // Set before decoding, so a frame that fails also stops being deferred and later calls answer
  // from mFailed.
  mMade = true;
  return decodeOnce(mPixels.data(), mStride);
}

QImage CVPixelBuffer::imageView() const
{
  return QImage(mPixels.data(), mWidth, mHeight, mStride, QImage::Format_RGB32);
}

CGRect CVImageBufferGetCleanRect(const CVImageBufferRef& buffer)
{
  return buffer ? buffer->cleanRect() : CGRect{};
}

std::shared_ptr<CIImage> CIImage::imageWithCVImageBuffer(CVImageBufferRef buffer)
{
  if (!buffer)
    return nullptr;
  auto image = std::make_shared<CIImage>();
  if (!buffer->deferred())
    image->mImage = buffer->imageView();
  image->mSize = QSize(buffer->width(), buffer->height());
  image->mBuffer = std::move(buffer);
  return image;
}

std::shared_ptr<CIImage> CIImage::imageWithQImage(QImage image)
{
  auto out = std::make_shared<CIImage>();
  out->mSize = image.size();
  out->mImage = std::move(image);
  return out;
}

bool CIImage::makePixels() const
{
  if (!mBuffer)
    return true;
  const bool clean = mBuffer->makePixels();
  if (mImage.isNull())
    mImage = mBuffer->imageView();
  return clean;
}

const QImage& CIImage::qimage() const
{
  makePixels();
  return mImage;
}

CGRect CIImage::extent() const
{
  return CGRectMake(0, 0, float(mSize.width()), float(mSize.height()));
}
