#include "PixelBuffer.h"

CVPixelBuffer::CVPixelBuffer(int width, int height)
    : mWidth(width), mHeight(height), mStride(((width * 4) + 63) & ~63),
      mPixels(size_t(mStride) * size_t(height)),
      mClean(CGRectMake(0, 0, float(width), float(height)))
{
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
  image->mImage = buffer->imageView();
  image->mBuffer = std::move(buffer);
  return image;
}

std::shared_ptr<CIImage> CIImage::imageWithQImage(QImage image)
{
  auto out = std::make_shared<CIImage>();
  out->mImage = std::move(image);
  return out;
}

CGRect CIImage::extent() const
{
  return CGRectMake(0, 0, float(mImage.width()), float(mImage.height()));
}
