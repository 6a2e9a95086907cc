// The cursor tooltip of the media views: `use:cursorTooltip={text}` shows `text`
// 8 px above the pointer while it is over the element, and follows it.
export const tooltip = $state({ text: '', x: 0, y: 0, shown: false });

export function cursorTooltip(node, text) {
  let current = text;
  const move = (e) => {
    tooltip.x = e.clientX;
    tooltip.y = e.clientY - 8;
  };
  const enter = (e) => {
    tooltip.text = current;
    tooltip.shown = true;
    move(e);
  };
  const leave = () => (tooltip.shown = false);
  node.addEventListener('mouseenter', enter);
  node.addEventListener('mousemove', move);
  node.addEventListener('mouseleave', leave);
  return {
    update(next) {
      current = next;
      if (tooltip.shown) tooltip.text = next;
    },
    destroy() {
      node.removeEventListener('mouseenter', enter);
      node.removeEventListener('mousemove', move);
      node.removeEventListener('mouseleave', leave);
      leave();
    },
  };
}
