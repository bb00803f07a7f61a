// A thumbnail that loads when it first scrolls into view, through the page-wide queue, and lets go
// of its picture when it goes away.
import { useEffect, useRef, useState } from "react";
import { jpegUrl } from "../subscribe";
import { thumbQueue } from "./thumbs";

export function ThumbImage({ load, alt, className }: { load: () => Promise<ArrayBuffer>; alt: string; className?: string }) {
  const box = useRef<HTMLSpanElement>(null);
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const loadRef = useRef(load);
  loadRef.current = load;

  useEffect(() => {
    let live = true;
    let release = () => {};
    const fetchNow = () => {
      thumbQueue(() => (live ? loadRef.current() : Promise.reject(new Error("gone")))).then(
        (bytes) => {
          if (!live) return;
          const made = jpegUrl(bytes);
          release = made.release;
          setUrl(made.url);
        },
        () => live && setFailed(true),
      );
    };
    let observer: IntersectionObserver | null = null;
    if (typeof IntersectionObserver === "undefined" || !box.current) {
      fetchNow();
    } else {
      observer = new IntersectionObserver((entries) => {
        if (entries.some((e) => e.isIntersecting)) {
          observer?.disconnect();
          observer = null;
          fetchNow();
        }
      });
      observer.observe(box.current);
    }
    return () => {
      live = false;
      observer?.disconnect();
      release();
    };
  }, []);

  return (
    <span ref={box} className={`dp-thumb${className ? ` ${className}` : ""}`}>
      {url ? <img src={url} alt={alt} draggable={false} /> : failed ? <span className="dp-thumb-fail muted">無法預覽</span> : null}
    </span>
  );
}
